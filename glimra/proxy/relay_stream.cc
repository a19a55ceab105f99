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
  for (;;) {
    Chunk chunk;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      if (!shared->spare.empty()) {
        chunk.data = std::move(shared->spare.back());
        shared->spare.pop_back();
      }
    }
    if (!chunk.data) chunk.data.reset(new uint8_t[kChunk]);
    auto n = target->Read(std::span<uint8_t>(chunk.data.get(), kChunk));
    if (!n.ok()) {
      end = n.status();
      break;
    }
    chunk.size = *n;
    const std::span<const uint8_t> bytes(chunk.data.get(), chunk.size);
    bool ready;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      ready = shared->viewer_ready;
    }
    std::vector<uint8_t> held;
    if (!ready) {
      // Sent before the viewer finished its handshake: parse it now,
      // relay it once the viewer may hear it (or has gone).
      held.assign(bytes.begin(), bytes.end());
      std::unique_lock<std::mutex> lock(shared->mu);
      shared->cv.wait(lock, room);
      if (shared->parser_gone) return;
      shared->queued += chunk.size;
      shared->chunks.push_back(std::move(chunk));
      shared->cv.notify_all();
      shared->cv.wait(lock, [&] { return shared->parser_gone || shared->viewer_ready; });
      if (shared->parser_gone) return;
    }
    base::Status s = viewer->Conn().Write(ready ? bytes : std::span<const uint8_t>(held));
    if (!s.ok()) {
      logger::Errorf("WriteTo.Consume (ServerUpdater SegmentBytes): problem writing to port: %s", s);
      end = s;
      break;
    }
    if (!ready) continue;
    std::unique_lock<std::mutex> lock(shared->mu);
    shared->cv.wait(lock, room);
    if (shared->parser_gone) return;
    shared->queued += chunk.size;
    shared->chunks.push_back(std::move(chunk));
    shared->cv.notify_all();
  }
  std::lock_guard<std::mutex> lock(shared->mu);
  shared->ended = true;
  shared->end = end;
  shared->cv.notify_all();
}

void RelayStream::ViewerReady() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->viewer_ready = true;
  shared_->cv.notify_all();
}

base::Result<size_t> RelayStream::Read(std::span<uint8_t> buf) {
  if (!attached_) return target_->Read(buf);
  Shared& sh = *shared_;
  std::unique_lock<std::mutex> lock(sh.mu);
  sh.cv.wait(lock, [&] { return !sh.chunks.empty() || sh.ended; });
  if (sh.chunks.empty()) return sh.end.ok() ? EofError() : sh.end;
  Chunk& front = sh.chunks.front();
  const size_t n = std::min(buf.size(), front.size - sh.front_pos);
  std::memcpy(buf.data(), front.data.get() + sh.front_pos, n);
  sh.front_pos += n;
  if (sh.front_pos == front.size) {
    sh.queued -= front.size;
    sh.spare.push_back(std::move(front.data));
    sh.chunks.pop_front();
    sh.front_pos = 0;
    sh.cv.notify_all();
  }
  return n;
}

base::Status RelayStream::Close() { return target_->Close(); }

}  // namespace glimra
