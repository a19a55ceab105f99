// ClientConn: the proxy's connection to the target VNC server. Connect runs
// the client half of the RFB 3.8 handshake on an already opened stream and
// starts the reading loop on a thread of its own; the loop parses every
// server message only to find its end, publishing every byte read to
// `Listeners` as it arrives.
//
// Threads: the reading thread owns the read side of the stream and runs the
// consumers. Write, SetPixelFormat, StorePixelFormat and SetEncodings may be
// called from any other thread (one writer at a time). The loop's end is
// reported through the configuration's OnLoopExit.
#ifndef VELTO_GLIMRA_CLIENT_CLIENT_CONN_H_
#define VELTO_GLIMRA_CLIENT_CLIENT_CONN_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "glimra/client/client_auth.h"
#include "glimra/common/interfaces.h"
#include "glimra/common/rfb_read_helper.h"
#include "glimra/common/segment.h"
#include "glimra/common/stream.h"
#include "lib/base/mutex.h"

namespace glimra {

struct ClientConfig {
  // In order of preference; empty means [ClientAuthNone].
  std::vector<std::shared_ptr<ClientAuth>> Auth;
  // Asks for sole access (shared flag 0).
  bool Exclusive = false;
  // Each replaces the default reader of its Type().
  std::vector<std::shared_ptr<ServerMessage>> ServerMessages;
  // Called once, on the reading thread, when the reading loop has ended and
  // the stream is closed. The proxy ends the viewer's session there.
  std::function<void()> OnLoopExit;
  // Whether the parsed updates keep their rectangles' payloads. A relay,
  // whose listeners see every byte as it is read, needs none of them.
  bool KeepPayloads = true;
};

class ClientConn : public IClientConn {
 public:
  ClientConn(std::shared_ptr<Stream> stream, std::shared_ptr<ClientConfig> config);
  ~ClientConn() override;  // closes the stream and joins the loop
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Handshake, then the reading loop. A failed handshake is logged, the
  // stream closed and the error returned.
  base::Status Connect();
  base::Status Close();
  // Straight to the stream, nothing published.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  base::Status Write(std::span<const uint8_t> data);

  PixelFormat CurrentPixelFormat() const override;
  EncodingList Encodings() const override;
  void SetEncodings(EncodingList encs);
  // Replaces the format used to size pixels (the viewer's new format), to
  // be called just before the SetPixelFormat is written to the target. Over
  // a stream that hands the target's bytes on ahead of the parse (a relay),
  // the target's messages already received were sent in the old format: the
  // new one applies from the first message that starts at or after them.
  // Elsewhere it applies at once.
  void StorePixelFormat(const PixelFormat& pf) EXCLUDES(state_mu_);
  void MessageStarts() override EXCLUDES(state_mu_);
  // Sends SetPixelFormat to the server and clears ColorMap; does not change
  // the format used for reading.
  base::Status SetPixelFormat(const PixelFormat& pf);

  // Bytes already read from the target and not yet parsed. Only meaningful
  // on the reading thread (inside a consumer): zero means the loop's next
  // read may wait for the network, so a relay should flush now.
  size_t Buffered() const { return buffered_ ? buffered_->Buffered() : 0; }

  // Waits for the reading loop to end (after Close, or the server's end).
  void Wait();

  const std::shared_ptr<MultiListener>& Listeners() const { return listeners_; }

  ColorMap colorMap{};
  uint16_t FrameBufferWidth = 0;
  uint16_t FrameBufferHeight = 0;
  std::string DesktopName;

 private:
  base::Status handshake();
  void mainLoop();

  std::shared_ptr<Stream> stream_;
  std::shared_ptr<ClientConfig> config_;
  std::shared_ptr<MultiListener> listeners_;
  std::unique_ptr<BufferedReader> buffered_;

  mutable base::Mutex state_mu_;
  PixelFormat pixel_format_ GUARDED_BY(state_mu_);
  // Formats waiting for their place: each applies to the messages that start
  // at or after `from` on the stream's Received count, oldest first.
  struct PendingFormat {
    uint64_t from;
    PixelFormat pf;
  };
  std::vector<PendingFormat> pending_formats_ GUARDED_BY(state_mu_);
  EncodingList encs_ GUARDED_BY(state_mu_);

  base::Mutex write_mu_;  // one writer at a time on the stream
  std::thread loop_;
};

// The reading loop's body: reads message types from `source` and each
// message through `reader` (which must read from the same source), with
// the default readers replaced by `extra` where types match, until one
// fails; returns that failure. Logs as the connection's loop does.
base::Status RunServerMessageLoop(ByteReader& source, RfbReadHelper& reader, IClientConn& conn,
                                  const std::vector<std::shared_ptr<ServerMessage>>& extra);

// True when the client side can follow rectangles of this encoding number:
// one it reads, or a pseudo-encoding that carries no payload and brings no
// new server message. Use it to filter a viewer's SetEncodings.
bool ClientCanFollow(EncodingType enc);
std::vector<EncodingType> FilterFollowable(const std::vector<EncodingType>& encs);

}  // namespace glimra

#endif  // VELTO_GLIMRA_CLIENT_CLIENT_CONN_H_
