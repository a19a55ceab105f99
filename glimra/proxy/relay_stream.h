// RelayStream: the stream of a target connection that, once the target's
// handshake is over, hands everything the target sends to the viewer from
// the thread that read it, before the target side's parser sees it.
//
// The target connection's reading task reads the target straight into the
// parser's buffer, writes what it read to the viewer from there in one
// write, and only then returns it to the parser (which finds message
// boundaries in place and feeds the recorder). One thread, no hand-over,
// no copy beyond a byte relay's own: the viewer's stream is exactly what
// the target sent, and the parse of one read overlaps the kernel's delivery
// of the next, as with any single-threaded byte relay.
//
// Payload bytes the parser only skips (Pass, asked for by the target side's
// reader when no consumer needs the bytes and a run of at least kSpliceFrom
// is left beyond its buffer) are spliced from the target to the viewer
// through a SplicePipe while both sockets carry the bytes as they are (TCP
// or Unix on the target side; TCP or plain WebSocket on the viewer's): the
// kernel moves them without the copy in and out of this process. The pipe
// is made at the first such pass; where the system refuses it, or the
// sockets do not allow it, the parser reads and skips the bytes as usual.
// Bytes the parser reads are never spliced: keeping a copy for it through a
// second pipe costs more system calls than the copy it saves, and on a busy
// machine the socket locks those calls take were where the time went.
//
// Bytes the target sends before the viewer has finished its own handshake
// are parsed at once but held back until ViewerReady says the viewer has
// its ServerInit (or has gone, so the write fails as it would have). At
// most kMaxHeld bytes are held; beyond that the reader waits (Close or
// ViewerReady wakes it).
//
// Threads: Attach is called on the viewer's task while the target's
// handshake runs, before the target connection's reading task exists and
// after the handshake's last read; from then on the reading task alone
// calls Read and Pass. ViewerReady comes from the viewer's task; Write and
// Close from any task. The lock guards the holding state only and is never
// held for I/O.
#ifndef VELTO_GLIMRA_PROXY_RELAY_STREAM_H_
#define VELTO_GLIMRA_PROXY_RELAY_STREAM_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "glimra/common/splice_pipe.h"
#include "glimra/common/stream.h"
#include "glimra/server/server_conn.h"
#include "lib/base/mutex.h"

namespace glimra {

class RelayStream : public Stream {
 public:
  // The largest single read of the target (and so write to the viewer), and
  // the largest single pass.
  static constexpr size_t kChunk = 1 << 20;
  static constexpr size_t kMaxHeld = 8 << 20;
  // The shortest run worth the pipe's two extra system calls.
  static constexpr size_t kSpliceFrom = 16 << 10;

  explicit RelayStream(std::shared_ptr<Stream> target);
  ~RelayStream() override;

  // Relays to the viewer's stream from now on; nothing is written to it
  // before ViewerReady, since the viewer must have its ServerInit first.
  void Attach(std::shared_ptr<ServerConn> viewer);
  // The viewer has sent its first message (its handshake is over) or has
  // left: what was held back goes out now. Only the first call does
  // anything.
  void ViewerReady() EXCLUDES(mu_);

  // Before Attach straight from the target; afterwards one read of the
  // target, already written to the viewer. A failed write to the viewer
  // fails the read, which ends the target side's loop as a failed relay
  // should.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // While the viewer is ready, the pipe usable and `max` at least
  // kSpliceFrom: splices at most `max` bytes from the target to the viewer
  // once.
  std::optional<base::Result<size_t>> Pass(size_t max) override EXCLUDES(mu_);
  base::Status Write(std::span<const uint8_t> data) override;
  base::Status Close() override EXCLUDES(mu_);

  std::optional<uint64_t> Received() const override { return received_.load(); }
  uint64_t Delivered() const override { return delivered_; }

 private:
  enum class Viewer { kHolding, kFlushing, kReady };

  // Writes `bytes` to the viewer, or holds them back until it is ready.
  base::Status Relay(std::span<const uint8_t> bytes) EXCLUDES(mu_);
  // Whether bytes go to the viewer as they come (nothing held, no failed
  // flush to report).
  bool Direct() EXCLUDES(mu_);
  // Read and Pass before they are counted.
  base::Result<size_t> ReadSome(std::span<uint8_t> buf);
  std::optional<base::Result<size_t>> PassSome(size_t max) EXCLUDES(mu_);
  // The pipe, made at the first use; null when the sockets or the system
  // do not allow it, and then it is not tried again.
  SplicePipe* Pipe();

  const std::shared_ptr<Stream> target_;
  std::shared_ptr<ServerConn> viewer_;  // set once, before the reading task starts

  // Reading task's.
  std::unique_ptr<SplicePipe> pipe_;
  bool splice_ok_ = true;
  uint64_t delivered_ = 0;
  // Written by the reading task only; read by the viewer's task when it
  // forwards a SetPixelFormat.
  std::atomic<uint64_t> received_{0};

  base::Mutex mu_;
  base::CondVar cv_{&mu_};
  Viewer viewer_state_ GUARDED_BY(mu_) = Viewer::kHolding;
  std::vector<uint8_t> held_ GUARDED_BY(mu_);
  base::Status flush_error_ GUARDED_BY(mu_);  // a failed write of the held bytes
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_PROXY_RELAY_STREAM_H_
