#include "glimra/client/write_to.h"

#include "glimra/common/interfaces.h"
#include "glimra/logger/logger.h"

namespace glimra {

base::Status WriteTo::Consume(const RfbSegment& seg) {
  logger::Debugf("WriteTo.Consume (%s): got segment type=%s", Name,
                 SegmentTypeName(seg.SegmentType));
  switch (seg.SegmentType) {
    case SegmentBytes:
      if (auto s = Writer.Write(seg.Bytes); !s.ok()) {
        logger::Errorf("WriteTo.Consume (%s SegmentBytes): problem writing to port: %s", Name, s);
        return s;
      }
      return base::Status::Ok();
    case SegmentFullyParsedClientMessage: {
      if (!seg.ClientMsg) return base::Status::Ok();
      logger::Debugf("WriteTo.Consume (%s): got ClientMessage type=%s", Name,
                     ClientMessageTypeName(seg.ClientMsg->Type()));
      if (auto s = seg.ClientMsg->Write(Writer); !s.ok()) {
        logger::Errorf(
            "WriteTo.Consume (%s SegmentFullyParsedClientMessage): problem writing to port: %s",
            Name, s);
        return s;
      }
      return base::Status::Ok();
    }
    default:
      return base::Status::Ok();
  }
}

}  // namespace glimra
