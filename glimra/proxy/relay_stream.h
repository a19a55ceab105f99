// RelayStream: the stream of a target connection that, once the target's
// handshake is over, hands everything the target sends to the viewer from
// the thread that read it, before the target side's parser sees it.
//
// The target connection's reading task reads the target straight into the
// parser's buffer, writes what it read to the viewer from there in one
// write, and only then returns it to the parser (which finds message
// boundaries in place and feeds the recorder). One thread, no hand-over,
// no copy: the viewer's stream is exactly what the target sent, and the
// parse of one read overlaps the kernel's delivery of the next, as with any
// single-threaded byte relay.
//
// While the target streams (the last read brought kSpliceFrom bytes or
// more) and both sockets carry the bytes as they are (TCP or Unix on the
// target side; TCP or plain WebSocket on the viewer's), a read goes through
// a SplicePipe instead: the kernel moves the bytes to the viewer without
// the copy in and out of this process, and the parser gets its one copy
// from the pipe. The pipes are made at the first such read; where the
// system refuses them the relay copies, as it does for interactive
// traffic, where a read is one system call instead of four. (From about
// 16 KiB a read's two copies cost more than the two extra calls.)
//
// Forwarding comes before parsing: each read on this path first gives the
// viewer whatever the target has sent by then, and hands the parser at
// most kParseSlice of the kept copy, so an update the target sends while a
// long one is still being parsed waits for one slice of parse, not for the
// rest of it. The parse falls behind by at most the keep pipe (kBacklog,
// or kChunk where the system allows no larger pipe); then nothing more is forwarded until it has
// caught up by a slice. Only when the parser has nothing left to read does a read wait for the
// target. An error of the target's met while copies are still kept is
// reported once they are read, so the parser sees every byte first.
//
// Payload bytes the parser only skips (Pass, asked for by the target side's
// reader when no consumer needs the bytes) go the same way without being
// read: those still in the keep pipe are dropped from it, those still at
// the target are spliced to the viewer without the tee.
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
// calls Read. ViewerReady comes from the viewer's task; Write and Close
// from any task. The lock guards the holding state only and is never held
// for I/O.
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
  // The largest single read of the target (and so write to the viewer).
  static constexpr size_t kChunk = 1 << 20;
  static constexpr size_t kMaxHeld = 8 << 20;
  static constexpr size_t kSpliceFrom = 16 << 10;
  // The most of the kept copy one read hands the parser.
  static constexpr size_t kParseSlice = 128 << 10;
  // How far the parse may fall behind, where the system allows a pipe this
  // large (else kChunk): a few whole updates.
  static constexpr size_t kBacklog = 4 << 20;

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
  // While the viewer is ready, the pipes usable and `max` at least
  // kSpliceFrom: drops kept copies unread, or else splices the target
  // through the pipes to the viewer once.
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
  // Counts `n` bytes taken from the target, when it is a count.
  base::Result<size_t> CountReceived(base::Result<size_t> n);
  // One read through the pipes; nothing when they cannot be used, and then
  // they are not tried again.
  std::optional<base::Result<size_t>> SplicedRead(std::span<uint8_t> buf);
  // Gives the viewer what the target has sent, keeping the copies, while
  // the keep pipe has room; waits for the target only while nothing is
  // kept. A target's error is held back while copies are left.
  base::Status Forward();
  // The pipes, made at the first use; null when the sockets or the system
  // do not allow them, and then they are not tried again.
  SplicePipe* Pipe();
  // Whether the pipes hold bytes the parser has not had yet.
  bool Behind() const;
  // A failed write to the viewer leaves bytes in the pipes that belong to
  // no read, so they are dropped and the pipes not used again.
  base::Status WriteFailed(base::Status written);

  const std::shared_ptr<Stream> target_;
  std::shared_ptr<ServerConn> viewer_;  // set once, before the reading task starts

  // Reading task's.
  std::unique_ptr<SplicePipe> pipe_;
  bool splice_ok_ = true;
  size_t last_read_ = 0;
  base::Status target_error_;  // held back until the kept copies are read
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
