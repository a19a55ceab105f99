// Feeds arbitrary bytes to the account-file reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tamsel/diff/account_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tamsel::StringReader reader(text);
  base::Result<tamsel::NameMap> m = tamsel::parseFile({}, reader, 0, 2, size % 2 == 0);
  if (m.ok()) {
    for (const auto& [name, pair] : *m) {
      if (name.find('\n') != std::string::npos || name.find(':') != std::string::npos)
        __builtin_trap();
      if (!pair.NewID && !pair.OldID) __builtin_trap();
    }
  }
  return 0;
}
