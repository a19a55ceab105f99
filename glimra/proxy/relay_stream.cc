#include "glimra/proxy/relay_stream.h"

#include <algorithm>

#include "glimra/logger/logger.h"

namespace glimra {

RelayStream::RelayStream(std::shared_ptr<Stream> target) : target_(std::move(target)) {}

void RelayStream::Attach(std::shared_ptr<ServerConn> viewer) { viewer_ = std::move(viewer); }

base::Status RelayStream::Relay(std::span<const uint8_t> bytes) {
  {
    base::MutexLock lock(&mu_);
    if (viewer_state_ != Viewer::kReady) {
      while (viewer_state_ == Viewer::kHolding && held_.size() >= kMaxHeld && !closed_) cv_.Wait();
      if (viewer_state_ != Viewer::kReady) {
        held_.insert(held_.end(), bytes.begin(), bytes.end());
        return base::Status::Ok();
      }
    }
    if (!flush_error_.ok()) return flush_error_;
  }
  base::Status s = viewer_->Conn().Write(bytes);
  if (!s.ok())
    logger::Errorf("WriteTo.Consume (ServerUpdater SegmentBytes): problem writing to port: %s", s);
  return s;
}

void RelayStream::ViewerReady() {
  // What the reader holds back meanwhile is written here too, in order; the
  // lock is left for each write.
  std::vector<uint8_t> out;
  {
    base::MutexLock lock(&mu_);
    if (viewer_state_ != Viewer::kHolding) return;
    viewer_state_ = Viewer::kFlushing;
    out.swap(held_);
  }
  for (;;) {
    base::Status s = out.empty() ? base::Status::Ok() : viewer_->Conn().Write(out);
    out.clear();
    base::MutexLock lock(&mu_);
    if (!s.ok() && flush_error_.ok()) flush_error_ = s;
    if (held_.empty()) {
      viewer_state_ = Viewer::kReady;
      cv_.SignalAll();
      return;
    }
    out.swap(held_);
  }
}

base::Result<size_t> RelayStream::Read(std::span<uint8_t> buf) {
  if (!viewer_) return target_->Read(buf);
  auto n = target_->Read(buf.first(std::min(buf.size(), kChunk)));
  if (!n.ok()) return n.status();
  if (base::Status s = Relay(buf.first(*n)); !s.ok()) return s;
  return n;
}

base::Status RelayStream::Write(std::span<const uint8_t> data) { return target_->Write(data); }

base::Status RelayStream::Close() {
  {
    base::MutexLock lock(&mu_);
    closed_ = true;
    cv_.SignalAll();
  }
  return target_->Close();
}

}  // namespace glimra
