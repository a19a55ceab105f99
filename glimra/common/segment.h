// The segment stream: how the bytes read from the target server, and the
// messages parsed on either side, are handed to whoever needs them (the
// relay to a viewer, a session recorder).
//
// Ownership: a segment is only valid for the duration of the Consume call
// that receives it. `Bytes` points into the reader's own buffer; a consumer
// that keeps the bytes (a queue, a recorder) copies them. `ServerInitMsg`
// and `ClientMsg` are shared pointers and may be kept.
//
// Threads: the client side calls Consume synchronously on its reading
// thread, in stream order; the viewer side calls it on that viewer's
// thread. A MultiListener may be changed (AddListener / RemoveListener)
// from any thread while segments flow: Consume works on a snapshot of the
// list, so a consumer removed during delivery may still see that segment.
#ifndef VELTO_GLIMRA_COMMON_SEGMENT_H_
#define VELTO_GLIMRA_COMMON_SEGMENT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "glimra/common/rfb_types.h"
#include "lib/base/mutex.h"
#include "lib/base/status.h"

namespace glimra {

class ClientMessage;

enum SegmentType : int {
  SegmentBytes = 0,
  SegmentMessageStart = 1,
  SegmentRectSeparator = 2,
  SegmentFullyParsedClientMessage = 3,
  SegmentFullyParsedServerMessage = 4,
  SegmentServerInitMessage = 5,
  SegmentConnectionClosed = 6,
  SegmentMessageEnd = 7,
};
// "SegmentBytes" .. "SegmentMessageEnd"; empty for other values.
std::string_view SegmentTypeName(SegmentType t);

struct RfbSegment {
  // For SegmentBytes: exactly the bytes just read (borrowed, see above).
  std::span<const uint8_t> Bytes;
  ::glimra::SegmentType SegmentType = SegmentBytes;
  // Message type as a signed byte for MessageStart / MessageEnd (fence is
  // -8); -1 for RectSeparator.
  int UpcomingObjectType = 0;
  // For SegmentServerInitMessage.
  std::shared_ptr<const ServerInit> ServerInitMsg;
  // For SegmentFullyParsedClientMessage.
  std::shared_ptr<const ClientMessage> ClientMsg;
};

class SegmentConsumer {
 public:
  virtual ~SegmentConsumer() = default;
  virtual base::Status Consume(const RfbSegment& seg) = 0;
  // Whether this consumer needs the stream's bytes (SegmentBytes). While no
  // consumer of a reader does, the reader publishes no bytes, and a relay
  // may move payload bytes on without reading them; message starts,
  // separators and ends are still published.
  virtual bool WantsBytes() const { return true; }
  // Whether this consumer takes rectangle separators. While no consumer of
  // a reader does, the reader sends none (a relay's parse meets hundreds
  // in an update).
  virtual bool WantsSeparators() const { return true; }
};

// An ordered list of consumers that is itself a consumer.
class MultiListener : public SegmentConsumer {
 public:
  using List = std::vector<std::shared_ptr<SegmentConsumer>>;

  void AddListener(std::shared_ptr<SegmentConsumer> c);
  void RemoveListener(const SegmentConsumer* c);
  size_t Size() const;
  // Delivers to each consumer in order, stopping at the first error, which
  // is returned.
  base::Status Consume(const RfbSegment& seg) override;
  // Whether any consumer on the list does.
  bool WantsBytes() const override;
  bool WantsSeparators() const override;

  // The list as it is now; never changed once handed out.
  std::shared_ptr<const List> Snapshot() const;
  // Changes with every AddListener and RemoveListener, after the new list is
  // in place: a reader that delivers many segments keeps a Snapshot while
  // this stays the same, instead of taking the lock for each.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  // Guards the pointer; a list once published is never changed.
  mutable base::Mutex list_mu_;
  std::shared_ptr<const List> list_ GUARDED_BY(list_mu_) = std::make_shared<List>();
  std::atomic<uint64_t> generation_{0};
};

// Delivers to each consumer of `list` in order, stopping at the first error.
base::Status ConsumeAll(const MultiListener::List& list, const RfbSegment& seg);

}  // namespace glimra

#endif  // VELTO_GLIMRA_COMMON_SEGMENT_H_
