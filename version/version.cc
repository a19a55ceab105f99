#include "version/version.h"

#include <cstdio>
#include <cstring>

namespace version {

bool PrintVersion(int argc, const char* const* argv) {
  if (argc < 2 || std::strcmp(argv[1], "version") != 0) return false;
  std::printf("version: %s\nbuild: %s\n", Version, Build);
  std::fflush(stdout);
  return true;
}

}  // namespace version
