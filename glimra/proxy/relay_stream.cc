#include "glimra/proxy/relay_stream.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "glimra/logger/logger.h"

namespace glimra {

RelayStream::RelayStream(std::shared_ptr<Stream> target)
    : target_(std::move(target)), shared_(std::make_shared<Shared>()) {}

RelayStream::~RelayStream() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  // The relay thread may still be writing the viewer from this buffer.
  if (current_.data) shared_->spare.push_back(std::move(current_.data));
  shared_->parser_gone = true;
  shared_->cv.notify_all();
}

void RelayStream::Attach(std::shared_ptr<ServerConn> viewer) {
  attached_ = true;
  std::thread(Relay, target_, std::move(viewer), shared_).detach();
}

void RelayStream::Relay(std::shared_ptr<Stream> target, std::shared_ptr<ServerConn> viewer,
                        std::shared_ptr<Shared> shared) {
  base::Status end;
  auto room = [&] {
    return shared->parser_gone || (shared->queued < kMaxQueued && shared->chunks.size() < kMaxChunks);
  };
  std::unique_ptr<uint8_t[]> next;  // a buffer the parser is done with, for the next read
  bool ready = false;
  for (;;) {
    {
      // The parser's back-pressure is applied before the read, so that a
      // read is always followed by its write with nothing in between.
      std::unique_lock<std::mutex> lock(shared->mu);
      shared->cv.wait(lock, room);
      if (shared->parser_gone) return;
      if (!next && !shared->spare.empty()) {
        next = std::move(shared->spare.back());
        shared->spare.pop_back();
      }
      ready = shared->viewer_ready;
    }
    Chunk chunk;
    chunk.data = next ? std::move(next) : std::unique_ptr<uint8_t[]>(new uint8_t[kChunk]);
    auto n = target->Read(std::span<uint8_t>(chunk.data.get(), kChunk));
    if (!n.ok()) {
      end = n.status();
      break;
    }
    chunk.size = *n;
    const std::span<const uint8_t> bytes(chunk.data.get(), chunk.size);
    if (!ready) {
      // Sent before the viewer finished its handshake: parsed now, relayed
      // once the viewer may hear it (or has gone).
      Queue(*shared, std::move(chunk));
      std::unique_lock<std::mutex> lock(shared->mu);
      shared->cv.wait(lock, [&] { return shared->parser_gone || shared->viewer_ready; });
      if (shared->parser_gone) return;
    }
    // The viewer hears the bytes first; the parser (and the recorder behind
    // it) takes the same buffer afterwards, off the viewer's path. The
    // buffer stays alive in `shared` (the queue, the parser's hands or the
    // spares) until this thread takes it back for a later read.
    base::Status s = viewer->Conn().Write(bytes);
    if (ready) Queue(*shared, std::move(chunk));
    if (!s.ok()) {
      logger::Errorf("WriteTo.Consume (ServerUpdater SegmentBytes): problem writing to port: %s", s);
      end = s;
      break;
    }
    ready = true;
  }
  std::lock_guard<std::mutex> lock(shared->mu);
  shared->ended = true;
  shared->end = end;
  shared->cv.notify_all();
}

void RelayStream::Queue(Shared& shared, Chunk chunk) {
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    shared.queued += chunk.size;
    shared.chunks.push_back(std::move(chunk));
  }
  shared.cv.notify_all();
}

void RelayStream::ViewerReady() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->viewer_ready = true;
  shared_->cv.notify_all();
}

base::Result<size_t> RelayStream::Read(std::span<uint8_t> buf) {
  if (!attached_) return target_->Read(buf);
  if (current_pos_ == current_.size) {
    Shared& sh = *shared_;
    std::unique_lock<std::mutex> lock(sh.mu);
    if (current_.data) {
      sh.queued -= current_.size;
      sh.spare.push_back(std::move(current_.data));
      current_.size = 0;
      sh.cv.notify_all();
    }
    sh.cv.wait(lock, [&] { return !sh.chunks.empty() || sh.ended; });
    if (sh.chunks.empty()) return sh.end.ok() ? EofError() : sh.end;
    current_ = std::move(sh.chunks.front());
    sh.chunks.pop_front();
    current_pos_ = 0;
  }
  const size_t n = std::min(buf.size(), current_.size - current_pos_);
  std::memcpy(buf.data(), current_.data.get() + current_pos_, n);
  current_pos_ += n;
  return n;
}

base::Status RelayStream::Close() { return target_->Close(); }

}  // namespace glimra
