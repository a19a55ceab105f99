// RelayStream: the stream of a target connection that, once the target's
// handshake is over, relays everything the target sends to the viewer on a
// thread of its own and hands the same bytes on to the target side's
// parser.
//
// The relay thread reads whatever has arrived (up to kChunk bytes), writes
// it to the viewer in one write and only then queues the buffer for the
// parser, so no other thread is woken between a read and its write, the
// viewer's stream is exactly what the target sent, and it never waits for
// the parse (which only finds message boundaries and feeds the recorder). The queue holds at most kMaxQueued
// bytes; a parser that falls behind holds the relay back rather than
// letting memory grow. The lock is held only to pass buffers, never while
// bytes are copied.
//
// Bytes the target sends before the viewer has finished its own handshake
// are parsed at once but relayed only when ViewerReady says the viewer has
// its ServerInit (or has gone, so the write fails as it would have).
//
// Threads: Attach is called on the viewer's task while the target's
// handshake runs, before the target connection's reading task exists and
// after the handshake's last read; from then on the relay thread alone
// reads the socket and the reading task alone calls Read. Write and Close
// may come from any task. The relay thread's state is shared with it, so
// the stream may be destroyed while it runs (Close or the socket's end
// stops it).
#ifndef VELTO_GLIMRA_PROXY_RELAY_STREAM_H_
#define VELTO_GLIMRA_PROXY_RELAY_STREAM_H_

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "glimra/common/stream.h"
#include "glimra/server/server_conn.h"

namespace glimra {

class RelayStream : public Stream {
 public:
  static constexpr size_t kChunk = 1 << 20;
  static constexpr size_t kMaxQueued = 8 << 20;
  // Read buffers are reused; at most this many wait for the parser.
  static constexpr size_t kMaxChunks = 16;

  explicit RelayStream(std::shared_ptr<Stream> target);
  ~RelayStream() override;

  // Starts relaying to the viewer's stream; nothing is written to it before
  // ViewerReady, since the viewer must have its ServerInit first.
  void Attach(std::shared_ptr<ServerConn> viewer);
  // The viewer has sent its first message (its handshake is over) or has
  // left. Any task; only the first call does anything.
  void ViewerReady();

  // Before Attach straight from the target; afterwards the relayed bytes,
  // then the error that ended the relay (the target's end, or a failed
  // write to the viewer, which ends the target side's loop as a failed
  // relay should).
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Write(std::span<const uint8_t> data) override { return target_->Write(data); }
  base::Status Close() override;

 private:
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;  // kChunk bytes, `size` of them used
    size_t size = 0;
  };
  struct Shared {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    std::deque<Chunk> chunks;
    std::vector<std::unique_ptr<uint8_t[]>> spare;  // buffers the parser is done with
    size_t queued = 0;
    bool ended = false;
    base::Status end;
    bool parser_gone = false;
    bool viewer_ready = false;
  };
  static void Relay(std::shared_ptr<Stream> target, std::shared_ptr<ServerConn> viewer,
                    std::shared_ptr<Shared> shared);
  // Hands a chunk to the parser.
  static void Queue(Shared& shared, Chunk chunk);

  std::shared_ptr<Stream> target_;
  std::shared_ptr<Shared> shared_;
  bool attached_ = false;
  // The chunk the reading task is working through, taken off the queue so
  // that its bytes are copied out without the lock (its size still counts
  // as queued until it is handed back). Reading task only.
  Chunk current_;
  size_t current_pos_ = 0;
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_PROXY_RELAY_STREAM_H_
