// WsStream: a ViewerStream over an upgraded WebSocket connection.
//
// The WebSocket object is not thread-safe, so it is owned by one strand of the
// listener's io_context and every operation on it runs there. Read posts its
// operation to the strand and blocks until it completes; Write copies the
// bytes into a queue that the strand drains, one message per Write, in
// order, and blocks only while 4 MiB are queued. That lets the viewer's task
// read while the target's task writes without two frames ever being
// interleaved on the wire. A failed write surfaces at the next Write; Close
// lets queued messages go out before the close frame. Payloads of text and
// binary messages read as one byte stream; each Write is one binary message.
//
// Ownership: the stream shares its WebSocket state with the handlers pending
// on the strand, so it may be destroyed at any time. Thread-safety: one
// reader and one writer at a time (further writers queue on a mutex); Close
// from any thread. The peer's close, or ours, reads as EOF.
#ifndef VELTO_GLIMRA_SERVER_WS_STREAM_H_
#define VELTO_GLIMRA_SERVER_WS_STREAM_H_

#include <memory>
#include <mutex>

#include "glimra/common/stream.h"

namespace glimra {

class WsStream : public Stream {
 public:
  struct State;  // the WebSocket and its read buffer, see ws_stream_state.h
  explicit WsStream(std::shared_ptr<State> state);
  ~WsStream() override;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Write(std::span<const uint8_t> data) override;
  // Starts the closing handshake (close code 1000), then drops the socket;
  // does not wait for either. Idempotent.
  base::Status Close() override;

 private:
  static void WriteNext(const std::shared_ptr<State>& st);
  static void StartClose(const std::shared_ptr<State>& st);

  std::shared_ptr<State> state_;
  std::mutex read_mu_;
  std::mutex write_mu_;
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_SERVER_WS_STREAM_H_
