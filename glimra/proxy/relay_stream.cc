#include "glimra/proxy/relay_stream.h"

#include <algorithm>

#include "glimra/logger/logger.h"

namespace glimra {
namespace {

// A write to the viewer, logged when it failed.
base::Status Logged(base::Status written) {
  if (!written.ok())
    logger::Errorf("WriteTo.Consume (ServerUpdater SegmentBytes): problem writing to port: %s",
                   written);
  return written;
}

}  // namespace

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
  return Logged(viewer_->Conn().Write(bytes));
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
  if (pipe_) return pipe_.get();
  if (!splice_ok_) return nullptr;
  if (target_->SpliceSource() < 0 || !viewer_->Conn().CanWriteSpliced()) {
    splice_ok_ = false;
    return nullptr;
  }
  auto p = SplicePipe::Make(kChunk);
  if (!p.ok()) {
    logger::Debugf("RelayStream: copying, no pipe: %s", p.status());
    splice_ok_ = false;
    return nullptr;
  }
  pipe_ = std::move(*p);
  return pipe_.get();
}

std::optional<base::Result<size_t>> RelayStream::Pass(size_t max) {
  auto n = PassSome(max);
  if (n && n->ok()) delivered_ += **n;
  return n;
}

std::optional<base::Result<size_t>> RelayStream::PassSome(size_t max) {
  if (!viewer_ || max < kSpliceFrom || !Direct()) return std::nullopt;
  SplicePipe* pipe = Pipe();
  if (!pipe) return std::nullopt;
  const int fd = target_->SpliceSource();
  if (fd < 0) return std::nullopt;
  auto n = pipe->Pass(fd, std::min(max, kChunk));
  if (!n.ok()) return n;
  received_ += *n;
  if (base::Status w = Logged(viewer_->Conn().WriteSpliced(*pipe, *n));
      !w.ok()) {  // What is left in the pipe belongs to no read: it is not used again.
    pipe_.reset();
    splice_ok_ = false;
    return base::Result<size_t>(w);
  }
  return *n;
}

base::Result<size_t> RelayStream::Read(std::span<uint8_t> buf) {
  auto n = ReadSome(buf);
  if (n.ok()) delivered_ += *n;
  return n;
}

base::Result<size_t> RelayStream::ReadSome(std::span<uint8_t> buf) {
  auto n = target_->Read(viewer_ ? buf.first(std::min(buf.size(), kChunk)) : buf);
  if (!n.ok()) return n.status();
  received_ += *n;
  if (!viewer_) return n;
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
