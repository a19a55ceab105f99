#include "glimra/proxy/relay_stream.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "glimra/logger/logger.h"

namespace glimra {

struct RelayStream::Shared {
  explicit Shared(std::shared_ptr<Stream> t) : target(std::move(t)) {}

  enum class Viewer { kHolding, kFlushing, kReady };
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
  };

  // Writes `bytes` to the viewer, or holds them back until it is ready.
  base::Status Relay(std::span<const uint8_t> bytes) EXCLUDES(mu);
  // The relay thread's loop.
  void Run() EXCLUDES(mu);

  const std::shared_ptr<Stream> target;
  std::shared_ptr<ServerConn> viewer;  // set once, before any reader starts

  base::Mutex mu;
  base::CondVar cv{&mu};
  Viewer viewer_state GUARDED_BY(mu) = Viewer::kHolding;
  std::vector<uint8_t> held GUARDED_BY(mu);
  base::Status flush_error GUARDED_BY(mu);  // a failed write of the held bytes

  // Set while the relay thread owns the target's reads.
  bool bulk GUARDED_BY(mu) = false;
  bool thread_started GUARDED_BY(mu) = false;
  bool parser_gone GUARDED_BY(mu) = false;
  bool parser_waiting GUARDED_BY(mu) = false;
  std::deque<Chunk> chunks GUARDED_BY(mu);
  std::vector<std::unique_ptr<uint8_t[]>> spare GUARDED_BY(mu);  // buffers the parser is done with
  size_t queued GUARDED_BY(mu) = 0;
  bool ended GUARDED_BY(mu) = false;
  base::Status end GUARDED_BY(mu);
};

base::Status RelayStream::Shared::Relay(std::span<const uint8_t> bytes) {
  {
    base::MutexLock lock(&mu);
    if (viewer_state != Viewer::kReady) {
      while (viewer_state == Viewer::kHolding && held.size() >= kMaxHeld && !parser_gone) cv.Wait();
      if (viewer_state != Viewer::kReady) {
        held.insert(held.end(), bytes.begin(), bytes.end());
        return base::Status::Ok();
      }
    }
    if (!flush_error.ok()) return flush_error;
  }
  base::Status s = viewer->Conn().Write(bytes);
  if (!s.ok())
    logger::Errorf("WriteTo.Consume (ServerUpdater SegmentBytes): problem writing to port: %s", s);
  return s;
}

void RelayStream::Shared::Run() {
  std::unique_ptr<uint8_t[]> buf;
  for (;;) {
    {
      base::MutexLock lock(&mu);
      while (!parser_gone && (!bulk || queued >= kMaxQueued)) cv.Wait();
      if (parser_gone) return;
      if (!buf && !spare.empty()) {
        buf = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (!buf) buf.reset(new uint8_t[kChunk]);
    auto n = target->Read(std::span<uint8_t>(buf.get(), kChunk));
    base::Status s = n.ok() ? Relay(std::span<const uint8_t>(buf.get(), *n)) : n.status();
    base::MutexLock lock(&mu);
    if (n.ok()) {
      queued += *n;
      chunks.push_back({std::move(buf), *n});
      // A short read: the burst is over, the reading task reads again.
      if (*n < kBulk) bulk = false;
    }
    if (!s.ok()) {
      ended = true;
      end = s;
    }
    if (parser_waiting) cv.SignalAll();
    if (ended) return;
  }
}

RelayStream::RelayStream(std::shared_ptr<Stream> target)
    : shared_(std::make_shared<Shared>(std::move(target))) {}

RelayStream::~RelayStream() {
  base::MutexLock lock(&shared_->mu);
  shared_->parser_gone = true;
  shared_->cv.SignalAll();
}

void RelayStream::Attach(std::shared_ptr<ServerConn> viewer) {
  shared_->viewer = std::move(viewer);
  attached_ = true;
}

void RelayStream::ViewerReady() {
  Shared& sh = *shared_;
  // What the readers hold back meanwhile joins the queue and is written
  // here too, in order; the lock is left for each write.
  std::vector<uint8_t> out;
  {
    base::MutexLock lock(&sh.mu);
    if (sh.viewer_state != Shared::Viewer::kHolding) return;
    sh.viewer_state = Shared::Viewer::kFlushing;
    out.swap(sh.held);
  }
  for (;;) {
    base::Status s = out.empty() ? base::Status::Ok() : sh.viewer->Conn().Write(out);
    out.clear();
    base::MutexLock lock(&sh.mu);
    if (!s.ok() && sh.flush_error.ok()) sh.flush_error = s;
    if (sh.held.empty()) {
      sh.viewer_state = Shared::Viewer::kReady;
      sh.cv.SignalAll();
      return;
    }
    out.swap(sh.held);
  }
}

base::Result<size_t> RelayStream::Read(std::span<uint8_t> buf) {
  Shared& sh = *shared_;
  if (!attached_) return sh.target->Read(buf);
  if (current_pos_ == current_size_) {
    base::MutexLock lock(&sh.mu);
    if (current_) {
      sh.queued -= current_size_;
      sh.spare.push_back(std::move(current_));
      current_pos_ = current_size_ = 0;
      if (sh.bulk) sh.cv.SignalAll();  // there may be room again
    }
    while (sh.chunks.empty() && sh.bulk && !sh.ended) {
      sh.parser_waiting = true;
      sh.cv.Wait();
      sh.parser_waiting = false;
    }
    if (!sh.chunks.empty()) {
      current_ = std::move(sh.chunks.front().data);
      current_size_ = sh.chunks.front().size;
      sh.chunks.pop_front();
    } else if (sh.ended) {
      return sh.end;
    }
  }
  if (current_pos_ < current_size_) {
    const size_t n = std::min(buf.size(), current_size_ - current_pos_);
    std::memcpy(buf.data(), current_.get() + current_pos_, n);
    current_pos_ += n;
    return n;
  }
  // Nothing queued and the relay thread idle: this task reads the target,
  // straight into the parser's buffer, and writes to the viewer from there.
  auto n = sh.target->Read(buf.first(std::min(buf.size(), kChunk)));
  if (!n.ok()) return n.status();
  if (base::Status s = sh.Relay(buf.first(*n)); !s.ok()) return s;
  if (*n >= kBulk) {
    // Streaming: the next reads go on beside the parse.
    bool start;
    {
      base::MutexLock lock(&sh.mu);
      sh.bulk = true;
      start = !sh.thread_started;
      sh.thread_started = true;
      sh.cv.SignalAll();
    }
    if (start) std::thread([s = shared_] { s->Run(); }).detach();
  }
  return n;
}

base::Status RelayStream::Write(std::span<const uint8_t> data) {
  return shared_->target->Write(data);
}

base::Status RelayStream::Close() { return shared_->target->Close(); }

}  // namespace glimra
