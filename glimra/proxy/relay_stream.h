// RelayStream: the stream of a target connection that, once the target's
// handshake is over, hands everything the target sends to the viewer from
// the thread that read it, before the target side's parser sees it.
//
// Whoever reads the target writes what it read to the viewer in one write
// before anything else, so no other thread stands between a read and its
// write and the viewer's stream is exactly what the target sent. Who reads
// depends on how much arrives:
//   - Interactive traffic (reads below kBulk): the target connection's
//     reading task reads straight into the parser's buffer, writes to the
//     viewer from there and then parses (which only finds message
//     boundaries and feeds the recorder). One thread, no hand-over.
//   - A read of kBulk bytes or more means the target is streaming: a relay
//     thread of this stream takes over the reads and writes so that the
//     parse runs beside them instead of between them, and passes each chunk
//     on to the parser afterwards. The parser's queue holds at most
//     kMaxQueued bytes; a parser that falls behind holds the relay back.
//     The first read below kBulk hands the reads back to the reading task.
// The lock is held only to pass chunks and state, never for I/O.
//
// Bytes the target sends before the viewer has finished its own handshake
// are parsed at once but held back until ViewerReady says the viewer has
// its ServerInit (or has gone, so the write fails as it would have). At
// most kMaxHeld bytes are held; beyond that the reader waits.
//
// Threads: Attach is called on the viewer's task while the target's
// handshake runs, before the target connection's reading task exists and
// after the handshake's last read; from then on the reading task alone
// calls Read. ViewerReady comes from the viewer's task; Write and Close
// from any task. The relay thread shares the stream's state, so the stream
// may be destroyed while it runs (Close or the socket's end stops it).
#ifndef VELTO_GLIMRA_PROXY_RELAY_STREAM_H_
#define VELTO_GLIMRA_PROXY_RELAY_STREAM_H_

#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "glimra/common/stream.h"
#include "glimra/server/server_conn.h"
#include "lib/base/mutex.h"

namespace glimra {

class RelayStream : public Stream {
 public:
  static constexpr size_t kChunk = 1 << 20;
  static constexpr size_t kBulk = 256 << 10;
  static constexpr size_t kMaxQueued = 8 << 20;
  static constexpr size_t kMaxHeld = 8 << 20;

  explicit RelayStream(std::shared_ptr<Stream> target);
  ~RelayStream() override;

  // Relays to the viewer's stream from now on; nothing is written to it
  // before ViewerReady, since the viewer must have its ServerInit first.
  void Attach(std::shared_ptr<ServerConn> viewer);
  // The viewer has sent its first message (its handshake is over) or has
  // left: what was held back goes out now. Only the first call does
  // anything.
  void ViewerReady();

  // Before Attach straight from the target; afterwards the relayed bytes,
  // then the error that ended the relay (the target's end, or a failed
  // write to the viewer, which ends the target side's loop as a failed
  // relay should).
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Write(std::span<const uint8_t> data) override;
  base::Status Close() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  bool attached_ = false;
  // The chunk the reading task is working through, taken off the queue so
  // that its bytes are copied out without the lock. Reading task only.
  std::unique_ptr<uint8_t[]> current_;
  size_t current_size_ = 0;
  size_t current_pos_ = 0;
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_PROXY_RELAY_STREAM_H_
