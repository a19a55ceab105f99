// Feeds arbitrary bytes to the difference-file reader; whatever it accepts
// must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "tamsel/diff/diff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  base::Result<tamsel::Diff> d = tamsel::DecodeDiff(in);
  if (!d.ok()) return 0;
  std::istringstream again(tamsel::EncodeDiff(*d));
  base::Result<tamsel::Diff> back = tamsel::DecodeDiff(again);
  if (!back.ok() || !(*back == *d)) __builtin_trap();
  return 0;
}
