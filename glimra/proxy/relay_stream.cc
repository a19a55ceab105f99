#include "glimra/proxy/relay_stream.h"

#include <algorithm>

#include "glimra/logger/logger.h"

namespace glimra {

RelayStream::RelayStream(std::shared_ptr<Stream> target) : target_(std::move(target)) {}

void RelayStream::Attach(std::shared_ptr<ServerConn> viewer) {
  viewer_ = std::move(viewer);
}

void RelayStream::ViewerReady() {
  base::MutexLock lock(&mu_);
  if (state_ != Viewer::kHolding) return;
  // What the reading task holds back meanwhile joins the queue and is
  // written here too, in order; the lock is left for each write.
  state_ = Viewer::kFlushing;
  while (!held_.empty()) {
    std::vector<uint8_t> out;
    out.swap(held_);
    mu_.Unlock();
    base::Status s = viewer_->Conn().Write(out);
    mu_.Lock();
    if (!s.ok() && flush_error_.ok()) flush_error_ = s;
  }
  state_ = Viewer::kReady;
  cv_.SignalAll();
}

base::Status RelayStream::Relay(std::span<const uint8_t> bytes) {
  {
    base::MutexLock lock(&mu_);
    if (state_ != Viewer::kReady) {
      while (state_ == Viewer::kHolding && held_.size() >= kMaxHeld) cv_.Wait();
      if (state_ != Viewer::kReady) {
        held_.insert(held_.end(), bytes.begin(), bytes.end());
        return base::Status::Ok();
      }
    }
    if (!flush_error_.ok()) return flush_error_;
  }
  return viewer_->Conn().Write(bytes);
}

base::Result<size_t> RelayStream::Read(std::span<uint8_t> buf) {
  if (!viewer_) return target_->Read(buf);
  // Straight into the parser's buffer: the viewer gets the bytes from there
  // before the parser looks at them, and nothing is copied on the way.
  auto n = target_->Read(buf.first(std::min(buf.size(), kChunk)));
  if (!n.ok()) return n.status();
  if (base::Status s = Relay(buf.first(*n)); !s.ok()) {
    logger::Errorf("WriteTo.Consume (ServerUpdater SegmentBytes): problem writing to port: %s", s);
    return s;
  }
  return n;
}

base::Status RelayStream::Close() { return target_->Close(); }

}  // namespace glimra
