// Lines from the server: the dispatch decision and the frame cut-out must
// never crash, and a cut-out host message is always the text after the one
// marker of the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "node/jobs/job_messages.h"
#include "node/link/server_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  node::InboundLine in = node::ReadInbound(line, "n1");
  if (in.is_frame && (in.permission || in.new_job || in.cancel_id)) abort();
  auto cut = node::CutHostMessage(line);
  if (cut) {
    size_t at = line.find(node::kFrameMarker);
    if (at == std::string::npos || line.find(node::kFrameMarker, at + 1) != std::string::npos)
      abort();
    if (line.compare(at + node::kFrameMarker.size(), cut->size(), *cut) != 0) abort();
  }
  return 0;
}
