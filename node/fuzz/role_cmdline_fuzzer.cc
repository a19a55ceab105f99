// Kernel command lines of any shape: the role parameter search must never
// read out of bounds, and what it finds must be a value it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "node/role.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view cmdline(reinterpret_cast<const char*>(data), size);
  auto role = node::RoleFromCmdline(cmdline);
  if (role && (role->find('=') != std::string::npos ||
               cmdline.find(node::kRoleParameter) == std::string_view::npos)) {
    std::abort();
  }
  return 0;
}
