#include "glimra/proxy/relay_stream.h"

#include <algorithm>

#include "glimra/logger/logger.h"

namespace glimra {

RelayStream::RelayStream(std::shared_ptr<Stream> target) : target_(std::move(target)) {}

RelayStream::~RelayStream() = default;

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

bool RelayStream::Direct() {
  base::MutexLock lock(&mu_);
  return viewer_state_ == Viewer::kReady && flush_error_.ok();
}

SplicePipe* RelayStream::Pipe() {
  if (!splice_ok_) return nullptr;
  if (target_->SpliceSource() < 0 || !viewer_->Conn().CanWriteSpliced()) {
    splice_ok_ = false;
    return nullptr;
  }
  if (!pipe_) {
    auto p = SplicePipe::Make(kChunk);
    if (!p.ok()) {
      logger::Debugf("RelayStream: copying, no pipes: %s", p.status());
      splice_ok_ = false;
      return nullptr;
    }
    pipe_ = std::move(*p);
  }
  return pipe_.get();
}

base::Result<size_t> RelayStream::Spliced(base::Status written, size_t n) {
  if (written.ok()) return n;
  logger::Errorf("WriteTo.Consume (ServerUpdater SegmentBytes): problem writing to port: %s",
                 written);
  pipe_.reset();
  splice_ok_ = false;
  return written;
}

std::optional<base::Result<size_t>> RelayStream::SplicedRead(std::span<uint8_t> buf) {
  SplicePipe* pipe = Pipe();
  if (!pipe) return std::nullopt;
  Stream& out = viewer_->Conn();
  auto taken = pipe->Take(target_->SpliceSource(), buf);
  if (!taken.ok()) return base::Result<size_t>(taken.status());
  const size_t n = taken->size;
  base::Status s = taken->copied ? out.Write(buf.first(n)) : out.WriteSpliced(*pipe, n);
  if (s.ok() && !taken->copied) s = pipe->Keep();
  return Spliced(std::move(s), n);
}

std::optional<base::Result<size_t>> RelayStream::Pass(size_t max) {
  if (!viewer_ || max < kSpliceFrom || !Direct()) return std::nullopt;
  SplicePipe* pipe = Pipe();
  if (!pipe) return std::nullopt;
  auto n = pipe->Pass(target_->SpliceSource(), std::min(max, kChunk));
  if (!n.ok()) return base::Result<size_t>(n.status());
  last_read_ = *n;
  return Spliced(viewer_->Conn().WriteSpliced(*pipe, *n), *n);
}

base::Result<size_t> RelayStream::Read(std::span<uint8_t> buf) {
  if (!viewer_) return target_->Read(buf);
  buf = buf.first(std::min(buf.size(), kChunk));
  if (splice_ok_ && last_read_ >= kSpliceFrom && Direct()) {
    if (auto n = SplicedRead(buf)) {
      last_read_ = n->ok() ? **n : 0;
      return *n;
    }
  }
  auto n = target_->Read(buf);
  if (!n.ok()) return n.status();
  if (base::Status s = Relay(buf.first(*n)); !s.ok()) return s;
  last_read_ = *n;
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
