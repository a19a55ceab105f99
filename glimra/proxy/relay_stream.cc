#include "glimra/proxy/relay_stream.h"

#include <sys/ioctl.h>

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
  if (pipe_) return pipe_.get();
  if (!splice_ok_) return nullptr;
  if (target_->SpliceSource() < 0 || !viewer_->Conn().CanWriteSpliced()) {
    splice_ok_ = false;
    return nullptr;
  }
  auto p = SplicePipe::Make(kChunk, kBacklog);
  if (!p.ok()) {
    logger::Debugf("RelayStream: copying, no pipes: %s", p.status());
    splice_ok_ = false;
    return nullptr;
  }
  pipe_ = std::move(*p);
  return pipe_.get();
}

bool RelayStream::Behind() const { return pipe_ && (pipe_->Kept() > 0 || pipe_->Unkept() > 0); }

base::Status RelayStream::WriteFailed(base::Status written) {
  logger::Errorf("WriteTo.Consume (ServerUpdater SegmentBytes): problem writing to port: %s",
                 written);
  pipe_.reset();
  splice_ok_ = false;
  return written;
}

base::Status RelayStream::Forward() {
  if (!target_error_.ok()) return base::Status::Ok();
  SplicePipe& pipe = *pipe_;
  const int fd = target_->SpliceSource();
  for (;;) {
    base::Status s;
    if (fd < 0) {
      s = EofError();  // closed here: its reads end as a shut-down socket's would
    } else if (pipe.Unkept() == 0) {
      size_t max = kChunk;
      if (pipe.Kept() > 0) {
        // The parser has work: only what has arrived already, no waiting.
        int avail = 0;
        if (::ioctl(fd, FIONREAD, &avail) != 0 || avail <= 0) return base::Status::Ok();
        max = static_cast<size_t>(avail);
      }
      auto n = CountReceived(pipe.SpliceIn(fd, max));
      if (n.ok()) last_read_ = *n;
      s = n.status();
    }
    auto t = s.ok() ? pipe.Tee() : base::Result<size_t>(s);
    if (!t.ok()) {
      if (pipe.Kept() == 0) return t.status();
      target_error_ = t.status();
      return base::Status::Ok();
    }
    // A full keep pipe: the parse catches up by a slice before more goes.
    if (*t == 0) {
      if (pipe.Kept() > 0) return base::Status::Ok();
      return base::Status::Error("splice pipe: tee moved nothing");
    }
    if (base::Status w = viewer_->Conn().WriteSpliced(pipe, *t); !w.ok()) return WriteFailed(w);
  }
}

std::optional<base::Result<size_t>> RelayStream::SplicedRead(std::span<uint8_t> buf) {
  if (!Pipe()) return std::nullopt;
  if (base::Status s = Forward(); !s.ok()) return base::Result<size_t>(s);
  if (pipe_->Kept() == 0) {
    if (target_error_.ok()) return base::Result<size_t>(base::Status::Error("relay: nothing kept"));
    return base::Result<size_t>(target_error_);
  }
  return pipe_->ReadKept(buf.first(std::min(buf.size(), kParseSlice)));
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
  if (Behind()) {
    // The next bytes are kept copies, already with the viewer; the target
    // gets its turn first, as on every read.
    if (base::Status s = Forward(); !s.ok()) return base::Result<size_t>(s);
    if (pipe_->Kept() == 0) return std::nullopt;
    return pipe_->DropKept(max);
  }
  if (!target_error_.ok() || target_->SpliceSource() < 0) return std::nullopt;
  auto n = CountReceived(pipe->Pass(target_->SpliceSource(), std::min(max, kChunk)));
  if (!n.ok()) return base::Result<size_t>(n.status());
  last_read_ = *n;
  if (base::Status w = viewer_->Conn().WriteSpliced(*pipe, *n); !w.ok()) return WriteFailed(w);
  return *n;
}

base::Result<size_t> RelayStream::CountReceived(base::Result<size_t> n) {
  if (n.ok()) received_ += *n;
  return n;
}

base::Result<size_t> RelayStream::Read(std::span<uint8_t> buf) {
  auto n = ReadSome(buf);
  if (n.ok()) delivered_ += *n;
  return n;
}

base::Result<size_t> RelayStream::ReadSome(std::span<uint8_t> buf) {
  if (!viewer_) return CountReceived(target_->Read(buf));
  buf = buf.first(std::min(buf.size(), kChunk));
  // Kept copies come first, whichever way the next bytes would go.
  if (Behind()) return *SplicedRead(buf);
  if (!target_error_.ok()) return target_error_;
  if (splice_ok_ && last_read_ >= kSpliceFrom && Direct()) {
    if (auto n = SplicedRead(buf)) {
      if (!n->ok()) last_read_ = 0;
      return *n;
    }
  }
  auto n = CountReceived(target_->Read(buf));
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
