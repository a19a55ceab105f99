// Firmware tables of any content: the memory device walk must stay inside
// the table and end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "node/hardware_dmi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  node::MemoryInfo mem;
  node::ParseSmbiosMemory(std::string_view(reinterpret_cast<const char*>(data), size), mem);
  return 0;
}
