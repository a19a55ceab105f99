// Lines from the server of any content: the log form of a line must never
// keep the account-update payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/json.h"
#include "lib/line_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  std::string shown = lib::LogSafeLine(line);
  std::string payload = lib::JsonGetString(line, "Message.update_users_groups");
  if (payload.size() >= 8 && shown.find(payload) != std::string::npos) std::abort();
  return 0;
}
