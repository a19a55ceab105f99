// Node lines as the node channel decodes them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/line_log.h"
#include "server/channels/node_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  server::messageFromNode msg;
  server::ParseMessage(line, msg).IgnoreError();  // any answer will do; a crash will not
  (void)lib::LogSafeLine(line);
  return 0;
}
