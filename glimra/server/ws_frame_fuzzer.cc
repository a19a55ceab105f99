// Fuzzes the WebSocket stream's frame reader with what a viewer could send:
// the first byte sets how many bytes each socket read hands over, the rest
// is the viewer's byte stream after the upgrade. Whatever arrives, the
// reader must not read past its buffer, hand out more payload than came
// in, or answer with anything but whole control frames.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "glimra/server/ws_stream.h"

namespace {

class FakeTransport : public glimra::Transport {
 public:
  FakeTransport(std::span<const uint8_t> in, size_t piece, std::vector<uint8_t>* out)
      : in_(in), piece_(piece), out_(out) {}
  base::Result<size_t> ReadSome(std::span<uint8_t> buf) override {
    size_t n = std::min<size_t>({buf.size(), piece_, in_.size() - pos_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Status WriteAll(std::span<const iovec> pieces) override {
    for (const iovec& p : pieces) {
      auto* b = static_cast<const uint8_t*>(p.iov_base);
      out_->insert(out_->end(), b, b + p.iov_len);
    }
    return base::Status::Ok();
  }
  void SetTimeout(std::chrono::milliseconds) override {}
  void ShutdownWrite() override {}
  void Shutdown() override {}

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  size_t piece_;
  std::vector<uint8_t>* out_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<uint8_t> written;
  size_t delivered = 0;
  {
    glimra::WsStream ws(std::make_unique<FakeTransport>(in, piece, &written), {});
    uint8_t buf[300];
    for (;;) {
      auto n = ws.Read(std::span<uint8_t>(buf, 1 + delivered % sizeof buf));
      if (!n.ok()) break;
      if (*n == 0) std::abort();
      delivered += *n;
    }
  }
  if (delivered > in.size()) std::abort();
  // Only pongs and closes, each whole: header, length under 126, payload.
  for (size_t pos = 0; pos < written.size();) {
    if (written.size() - pos < 2) std::abort();
    const uint8_t op = written[pos] & 0x0F, len = written[pos + 1];
    if ((written[pos] & 0xF0) != 0x80 || (op != 0x8 && op != 0xA) || len > 125) std::abort();
    pos += 2 + len;
    if (pos > written.size()) std::abort();
  }
  return 0;
}
