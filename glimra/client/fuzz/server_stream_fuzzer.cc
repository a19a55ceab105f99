#include <cstddef>
#include <cstdint>

#include "glimra/client/fuzz/server_stream_check.h"
#include "glimra/logger/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    glimra::logger::SetLogLevel("fatal");
    return true;
  }();
  (void)quiet;
  glimra::CheckServerStream(data, size);
  return 0;
}
