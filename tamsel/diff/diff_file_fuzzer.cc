// Feeds arbitrary bytes to the difference-file reader; whatever it accepts
// must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tamsel/diff/diff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  base::Result<tamsel::Diff> d = tamsel::DecodeDiff(in);
  if (!d.ok()) return 0;
  base::Result<tamsel::Diff> back = tamsel::DecodeDiff(tamsel::EncodeDiff(*d));
  if (!back.ok() || !(*back == *d)) __builtin_trap();
  return 0;
}
