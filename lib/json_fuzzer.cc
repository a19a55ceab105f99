// JSON field questions on arbitrary text: the bytes before the first NUL
// are the key path, the rest the JSON text. Nothing may crash, and the
// answers must agree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view path = nul == std::string_view::npos ? std::string_view("a") : in.substr(0, nul);
  std::string_view text = nul == std::string_view::npos ? in : in.substr(nul + 1);
  bool isset = lib::JsonIsset(text, path);
  std::string s = lib::JsonGetString(text, path);
  bool b = lib::JsonGetBool(text, path);
  if (!isset && (!s.empty() || b)) std::abort();  // nowhere answers "" and false

  if (size >= sizeof(double)) {
    double v;
    std::memcpy(&v, data, sizeof v);
    if (v == v && v > -1e300 && v < 1e300) {
      std::string away = lib::NumberTextHalfAwayFromZero(v);
      std::string even = lib::NumberTextHalfToEven(v);
      if (away.empty() || even.empty() || away.find('.') != std::string::npos) std::abort();
    }
  }
  return 0;
}
