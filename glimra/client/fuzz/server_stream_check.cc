#include "glimra/client/fuzz/server_stream_check.h"

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "glimra/client/client_conn.h"
#include "glimra/encodings/encodings.h"

namespace glimra {
namespace {

// Keeps the bytes, and where each message starts and ends among them.
class Collect : public SegmentConsumer {
 public:
  explicit Collect(bool separators = true) : separators_(separators) {}
  base::Status Consume(const RfbSegment& seg) override {
    if (seg.SegmentType == SegmentBytes) {
      bytes.insert(bytes.end(), seg.Bytes.begin(), seg.Bytes.end());
    } else if (seg.SegmentType != SegmentRectSeparator) {
      boundaries.push_back({seg.SegmentType, seg.UpcomingObjectType, bytes.size()});
    }
    return base::Status::Ok();
  }
  bool WantsSeparators() const override { return separators_; }
  std::vector<uint8_t> bytes;
  struct Boundary {
    int type, object;
    size_t at;
    bool operator==(const Boundary&) const = default;
  };
  std::vector<Boundary> boundaries;

 private:
  const bool separators_;
};

class Conn : public IClientConn {
 public:
  explicit Conn(PixelFormat pf) : pf_(pf), encs_(NewDefaultEncodings()) {}
  PixelFormat CurrentPixelFormat() const override { return pf_; }
  EncodingList Encodings() const override { return encs_; }

 private:
  PixelFormat pf_;
  EncodingList encs_;
};

PixelFormat Pick(uint8_t selector) {
  switch (selector % 4) {
    case 0:
      return {8, 8, 0, 1, 7, 7, 3, 0, 3, 6};
    case 1:
      return {16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
    case 2:
      return NewPixelFormat(32);
    default: {
      PixelFormat pf = NewPixelFormat(32);
      pf.Depth = 32;
      return pf;
    }
  }
}

struct Followed {
  std::vector<uint8_t> bytes;
  std::vector<Collect::Boundary> boundaries;
  std::string end;
  size_t left;  // bytes of the stream not consumed
};

// The stream as a relay's reader follows it (payloads not kept), one whole
// buffer at a time; with `separators` a consumer takes the rectangle
// separators, which keeps every rectangle on the field-by-field path.
Followed FollowNotKept(std::span<const uint8_t> stream, const PixelFormat& pf, bool separators) {
  SpanReader source(stream);
  BufferedReader buffered(source);
  auto collect = std::make_shared<Collect>(separators);
  auto listeners = std::make_shared<MultiListener>();
  listeners->AddListener(collect);
  RfbReadHelper reader(buffered, listeners);
  reader.SetKeepPayloads(false);
  Conn conn(pf);
  auto end = RunServerMessageLoop(buffered, reader, conn, {});
  return {std::move(collect->bytes), std::move(collect->boundaries), end.message(),
          source.Remaining() + buffered.Buffered()};
}

}  // namespace

void CheckServerStream(const uint8_t* data, size_t size) {
  if (size == 0) return;
  std::span<const uint8_t> stream(data + 1, size - 1);
  SpanReader source(stream);
  // Small reads, so payloads arrive in many pieces as from a slow socket.
  BufferedReader buffered(source, 7 + data[0] / 4);
  auto collect = std::make_shared<Collect>();
  auto listeners = std::make_shared<MultiListener>();
  listeners->AddListener(collect);
  RfbReadHelper reader(buffered, listeners);
  Conn conn(Pick(data[0]));
  auto end = RunServerMessageLoop(buffered, reader, conn, {});
  size_t consumed = stream.size() - source.Remaining() - buffered.Buffered();
  // An unknown type byte is read but, ending the stream, never handed on.
  if (end.message().starts_with("bad message type")) --consumed;
  if (collect->bytes.size() != consumed ||
      (consumed != 0 && std::memcmp(collect->bytes.data(), stream.data(), consumed) != 0)) {
    std::abort();
  }
  // Rectangles taken whole from the buffer must leave the same bytes,
  // message boundaries and end as the same rectangles read field by field.
  const Followed fields = FollowNotKept(stream, Pick(data[0]), true);
  const Followed measured = FollowNotKept(stream, Pick(data[0]), false);
  if (fields.bytes != measured.bytes || fields.boundaries != measured.boundaries ||
      fields.end != measured.end || fields.left != measured.left) {
    std::abort();
  }
}

}  // namespace glimra
