// WriteTo: a segment consumer that writes the bytes it is handed (and the
// client messages parsed on the viewer side) to a sink.
//
// Runs on the thread that publishes; the sink must accept writes from it.
#ifndef VELTO_GLIMRA_CLIENT_WRITE_TO_H_
#define VELTO_GLIMRA_CLIENT_WRITE_TO_H_

#include <string>

#include "glimra/common/segment.h"
#include "glimra/common/stream.h"

namespace glimra {

class WriteTo : public SegmentConsumer {
 public:
  WriteTo(ByteWriter& writer, std::string name) : Writer(writer), Name(std::move(name)) {}
  base::Status Consume(const RfbSegment& seg) override;
  ByteWriter& Writer;
  std::string Name;
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_CLIENT_WRITE_TO_H_
