// WsStream: a viewer's byte stream over an upgraded WebSocket connection,
// framed on the connection's own socket (or TLS session) by the threads that
// use it: no event loop and no hand-over between threads.
//
// Reading: the payloads of text, binary and continuation frames form one
// byte stream. Frames are read into one buffer with as few reads as the
// socket allows and unmasked where they lie. A ping is answered with its
// pong from the reading thread; the peer's close is answered with a close
// and reads as EOF. A frame no viewer may send (unmasked, reserved bits or
// opcodes, a long or fragmented control frame) ends the stream with close
// code 1002.
//
// Writing: each Write is one unmasked binary frame whose header and payload
// leave in one system call. Writers take turns on a lock that keeps frames
// whole on the wire; it guards nothing else.
//
// Close sends a close frame (1000) and ends our direction; a reader blocked
// at that moment is woken at once, otherwise the peer's answering close is
// left to arrive. Writes after Close fail.
//
// Threads: one reader at a time; Write and Close from any thread.
#ifndef VELTO_GLIMRA_SERVER_WS_STREAM_H_
#define VELTO_GLIMRA_SERVER_WS_STREAM_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "glimra/common/stream.h"
#include "glimra/server/ws_transport.h"
#include "lib/base/mutex.h"

namespace glimra {

class WsStream : public Stream {
 public:
  // `pending` holds bytes that arrived with the upgrade request.
  WsStream(std::unique_ptr<Transport> transport, std::string_view pending);
  ~WsStream() override;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Write(std::span<const uint8_t> data) override;
  // Over a plain socket: one frame of the batch `pipe` has taken, its
  // header sent just before the payload is spliced.
  bool CanWriteSpliced() const override { return transport_->CanSplice(); }
  base::Status WriteSpliced(SplicePipe& pipe, size_t size) override;
  base::Status Close() override;
  // For the thread that read the stream, once it reads no more: Close, then
  // up to `wait` for the peer's answering close, so that the socket is not
  // torn down while the peer still finishes the closing handshake.
  void Finish(std::chrono::milliseconds wait);

  // A frame header for a server frame (never masked) of `len` payload
  // bytes; returns its size (2 to 10 bytes) written into `out`.
  static size_t EncodeHeader(uint8_t opcode, uint64_t len, uint8_t out[10]);

 private:
  // Sends one control frame unless a close has gone out already.
  base::Status SendControl(uint8_t opcode, std::span<const uint8_t> payload);
  // Reads more bytes into the buffer; false with `error` set at the end.
  bool Fill(base::Status& error);
  // Answers a protocol fault with close code 1002 and returns the error.
  base::Status Fault(const std::string& what);

  const std::unique_ptr<Transport> transport_;

  // Reader's state.
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;
  uint64_t payload_left_ = 0;  // of the data frame being read
  uint8_t mask_[4] = {};
  size_t mask_pos_ = 0;
  bool ended_ = false;  // the peer's close arrived, or the stream failed
  base::Status end_;

  base::Mutex write_mu_;  // one frame on the wire at a time
  bool close_sent_ GUARDED_BY(write_mu_) = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> reading_{false};
  bool draining_ = false;  // reader's: Finish reads on after Close
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_SERVER_WS_STREAM_H_
