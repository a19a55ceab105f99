// RelayStream: the stream of a target connection that, once the target's
// handshake is over, hands everything the target sends to the viewer from
// the thread that read it, before the target side's parser sees it.
//
// The target connection's reading task is the relay: each Read takes
// whatever has arrived from the target (up to kChunk bytes, one read) into
// the parser's own buffer, writes it from there to the viewer in one write,
// and only then returns it to the parser (which only finds message
// boundaries and feeds the recorder). So no other thread stands between a
// read and its write, the viewer's stream is exactly what the target sent,
// and a viewer's update never waits for the parse of a later one.
//
// Bytes the target sends before the viewer has finished its own handshake
// are parsed at once but held back until ViewerReady says the viewer has
// its ServerInit (or has gone, so the write fails as it would have). At
// most kMaxHeld bytes are held; beyond that the reading task waits.
//
// Threads: Attach is called on the viewer's task while the target's
// handshake runs, before the target connection's reading task exists and
// after the handshake's last read; from then on the reading task alone
// calls Read. ViewerReady comes from the viewer's task; Write and Close
// from any task.
#ifndef VELTO_GLIMRA_PROXY_RELAY_STREAM_H_
#define VELTO_GLIMRA_PROXY_RELAY_STREAM_H_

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
  static constexpr size_t kMaxHeld = 8 << 20;

  explicit RelayStream(std::shared_ptr<Stream> target);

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
  base::Status Write(std::span<const uint8_t> data) override { return target_->Write(data); }
  base::Status Close() override;

 private:
  enum class Viewer { kHolding, kFlushing, kReady };
  // Writes `bytes` to the viewer, or holds them back until it is ready.
  base::Status Relay(std::span<const uint8_t> bytes);

  const std::shared_ptr<Stream> target_;
  std::shared_ptr<ServerConn> viewer_;  // set once, before the reading task starts

  base::Mutex mu_;
  base::CondVar cv_{&mu_};
  Viewer state_ GUARDED_BY(mu_) = Viewer::kHolding;
  std::vector<uint8_t> held_ GUARDED_BY(mu_);
  base::Status flush_error_ GUARDED_BY(mu_);  // a failed write of the held bytes
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_PROXY_RELAY_STREAM_H_
