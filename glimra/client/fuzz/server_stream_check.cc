#include "glimra/client/fuzz/server_stream_check.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "glimra/client/client_conn.h"
#include "glimra/encodings/encodings.h"

namespace glimra {
namespace {

class Collect : public SegmentConsumer {
 public:
  base::Status Consume(const RfbSegment& seg) override {
    if (seg.SegmentType == SegmentBytes)
      bytes.insert(bytes.end(), seg.Bytes.begin(), seg.Bytes.end());
    return base::Status::Ok();
  }
  std::vector<uint8_t> bytes;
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
}

}  // namespace glimra
