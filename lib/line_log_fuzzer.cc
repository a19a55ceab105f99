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
  if (payload.size() < 8) return 0;
  // Read back as JSON, the log form must not give the payload again, however
  // the line spelled it (escapes included).
  if (lib::JsonGetString(shown, "Message.update_users_groups") == payload) std::abort();
  // The same text may stand elsewhere in the line, under another key. In a
  // line without escapes the payload is spelled out where it stands, so the
  // log form must have at least that occurrence fewer.
  if (line.find('\\') != std::string::npos) return 0;
  auto count = [&](const std::string& in) {
    size_t n = 0;
    for (size_t at = in.find(payload); at != std::string::npos; at = in.find(payload, at + 1)) ++n;
    return n;
  };
  if (count(shown) >= count(line)) std::abort();
  return 0;
}
