#include "glimra/server/ws_stream.h"

#include <algorithm>
#include <cstring>

namespace glimra {
namespace {

constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2;
constexpr uint8_t kClose = 0x8, kPing = 0x9, kPong = 0xA;
constexpr uint8_t kCloseNormal[] = {0x03, 0xE8};         // 1000
constexpr uint8_t kCloseProtocolError[] = {0x03, 0xEA};  // 1002
// The read buffer: viewers send small messages, and a control frame (at
// most 2 + 8 + 4 + 125 bytes) always fits whole.
constexpr size_t kReadBuffer = 64 * 1024;

}  // namespace

WsStream::WsStream(std::unique_ptr<Transport> transport, std::string_view pending)
    : transport_(std::move(transport)), rbuf_(std::max(kReadBuffer, pending.size())) {
  std::memcpy(rbuf_.data(), pending.data(), pending.size());
  rend_ = pending.size();
}

// The close frame is a courtesy to a peer that may be gone already.
WsStream::~WsStream() { Close().IgnoreError(); }

size_t WsStream::EncodeHeader(uint8_t opcode, uint64_t len, uint8_t out[10]) {
  out[0] = 0x80 | opcode;
  if (len < 126) {
    out[1] = static_cast<uint8_t>(len);
    return 2;
  }
  if (len <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(len >> 8);
    out[3] = static_cast<uint8_t>(len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
  return 10;
}

bool WsStream::Fill(base::Status& error) {
  if (rpos_ == rend_) {
    rpos_ = rend_ = 0;
  } else if (rend_ == rbuf_.size()) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  auto n = transport_->ReadSome(std::span<uint8_t>(rbuf_.data() + rend_, rbuf_.size() - rend_));
  if (!n.ok()) {
    error = n.status();
    return false;
  }
  // A peer that goes without its close frame still ends the stream plainly.
  if (*n == 0) {
    error = EofError();
    return false;
  }
  rend_ += *n;
  return true;
}

base::Status WsStream::SendControl(uint8_t opcode, std::span<const uint8_t> payload) {
  uint8_t header[10];
  size_t h = EncodeHeader(opcode, payload.size(), header);
  const iovec iov[2] = {{header, h}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
  base::MutexLock lock(&write_mu_);
  if (close_sent_) return base::Status::Ok();
  if (opcode == kClose) close_sent_ = true;
  return transport_->WriteAll(iov);
}

base::Status WsStream::Fault(const std::string& what) {
  // The stream ends with this error whether or not the close gets out.
  SendControl(kClose, kCloseProtocolError).IgnoreError();
  transport_->ShutdownWrite();
  ended_ = true;
  end_ = base::Status::Error("websocket: " + what);
  return end_;
}

base::Result<size_t> WsStream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  // Close wakes a reader it sees here; one that comes later sees `closed_`.
  reading_ = true;
  struct Leave {
    std::atomic<bool>& r;
    ~Leave() { r = false; }
  } leave{reading_};
  if (ended_) return end_;
  if (closed_ && !draining_) return EofError();
  for (;;) {
    const size_t avail = rend_ - rpos_;
    uint8_t* at = rbuf_.data() + rpos_;
    if (payload_left_ > 0) {
      if (avail == 0) {
        base::Status err;
        if (!Fill(err)) return err;
        continue;
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>({buf.size(), payload_left_, avail}));
      for (size_t i = 0; i < k; ++i) at[i] ^= mask_[(mask_pos_ + i) & 3];
      std::memcpy(buf.data(), at, k);
      mask_pos_ = (mask_pos_ + k) & 3;
      rpos_ += k;
      payload_left_ -= k;
      return k;
    }
    // A frame header: 2 bytes, the extended length, the mask.
    size_t need = 2;
    uint64_t len = 0;
    if (avail >= 2) {
      if (!(at[1] & 0x80)) return Fault("unmasked frame from the viewer");
      if (at[0] & 0x70) return Fault("reserved bits set");
      const uint8_t len7 = at[1] & 0x7F;
      need += (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
      if (avail >= need) {
        if (len7 < 126) {
          len = len7;
        } else {
          for (size_t i = 2; i < need - 4; ++i) len = len << 8 | at[i];
          if (len >> 63) return Fault("frame length out of range");
        }
      }
    }
    if (avail < need) {
      base::Status err;
      if (!Fill(err)) return err;
      continue;
    }
    const uint8_t opcode = at[0] & 0x0F;
    const bool fin = at[0] & 0x80;
    std::memcpy(mask_, at + need - 4, 4);
    if (opcode == kContinuation || opcode == kText || opcode == kBinary) {
      rpos_ += need;
      payload_left_ = len;
      mask_pos_ = 0;
      continue;
    }
    if (opcode != kClose && opcode != kPing && opcode != kPong) return Fault("unknown opcode");
    if (!fin || len > 125) return Fault("fragmented or long control frame");
    if (avail < need + len) {
      base::Status err;
      if (!Fill(err)) return err;
      continue;
    }
    uint8_t* payload = at + need;
    for (size_t i = 0; i < len; ++i) payload[i] ^= mask_[i & 3];
    rpos_ += need + len;
    const std::span<const uint8_t> body(payload, len);
    if (opcode == kPing) {
      // A pong that fails to go out shows as a failed read or write soon.
      SendControl(kPong, body).IgnoreError();
    } else if (opcode == kClose) {
      if (len == 1) return Fault("close frame of one byte");
      // Answered with the peer's own code, as the closing handshake asks.
      SendControl(kClose, len >= 2 ? body.first(2) : std::span<const uint8_t>()).IgnoreError();
      transport_->ShutdownWrite();
      ended_ = true;
      end_ = EofError();
      return end_;
    }
  }
}

base::Status WsStream::Write(std::span<const uint8_t> data) {
  if (data.empty()) return base::Status::Ok();
  uint8_t header[10];
  size_t h = EncodeHeader(kBinary, data.size(), header);
  const iovec iov[2] = {{header, h}, {const_cast<uint8_t*>(data.data()), data.size()}};
  base::MutexLock lock(&write_mu_);
  if (close_sent_)
    return base::Status::Error(base::StatusCode::kClosed, "use of closed network connection");
  return transport_->WriteAll(iov);
}

base::Status WsStream::WriteSpliced(SplicePipe& pipe, size_t size) {
  uint8_t header[10];
  size_t h = EncodeHeader(kBinary, size, header);
  base::MutexLock lock(&write_mu_);
  if (close_sent_)
    return base::Status::Error(base::StatusCode::kClosed, "use of closed network connection");
  return transport_->WriteSpliced(std::span<const uint8_t>(header, h), pipe);
}

base::Status WsStream::Close() {
  if (closed_.exchange(true)) return base::Status::Ok();
  // The close may not get out (the viewer may be gone); the end is ours anyway.
  SendControl(kClose, kCloseNormal).IgnoreError();
  transport_->ShutdownWrite();
  if (reading_) transport_->Shutdown();
  return base::Status::Ok();
}

void WsStream::Finish(std::chrono::milliseconds wait) {
  Close().IgnoreError();  // whether the close got out, the drain below is bounded
  const auto deadline = std::chrono::steady_clock::now() + wait;
  transport_->SetTimeout(wait);
  draining_ = true;
  uint8_t scratch[4096];
  while (std::chrono::steady_clock::now() < deadline && Read(scratch).ok()) {
  }
}

}  // namespace glimra
