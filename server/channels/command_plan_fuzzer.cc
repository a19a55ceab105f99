// Command lines as the command channel reads them: the routing target, the
// gate job and the log form. A job log name never leaves its directory and
// the log form never shows an account-database value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/line_log.h"
#include "server/channels/command_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  server::CommandPlan plan = server::PlanCommand(line);
  if (plan.job && plan.job->log_name.find('/') != std::string::npos) std::abort();

  // The same line with a marked secret in the place the node reads it.
  std::string secret = "{\"Message\":{\"update_users_groups\":\"SECRET-VALUE\",\"x\":" +
                       std::string(line.substr(0, 64)) + "}}\n";
  std::string logged = lib::LogSafeLine(secret);
  if (line.find("SECRET-VALUE") == std::string_view::npos &&
      logged.find("SECRET-VALUE") != std::string::npos) {
    std::abort();
  }
  (void)lib::LogSafeLine(line);
  return 0;
}
