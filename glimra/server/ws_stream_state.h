// The WebSocket state behind WsStream, shared by the listener that upgrades
// connections and the stream that carries them. Internal to this package.
//
// The members down to `close_started` are touched only on the socket's
// strand, except `read_buf`, which belongs to the stream's reader and is lent
// to the strand for the duration of one read while the reader waits. The
// rest is guarded by `queue_mu`.
#ifndef VELTO_GLIMRA_SERVER_WS_STREAM_STATE_H_
#define VELTO_GLIMRA_SERVER_WS_STREAM_STATE_H_

#include <boost/asio/dispatch.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "glimra/server/ws_stream.h"

namespace glimra {

struct WsStream::State {
  State(std::shared_ptr<boost::asio::io_context> ioc,
        boost::beast::websocket::stream<boost::asio::ip::tcp::socket> s)
      : io(std::move(ioc)), ws(std::move(s)) {}
  // Keeps the io_context alive for as long as the socket that refers to it.
  std::shared_ptr<boost::asio::io_context> io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
  boost::beast::flat_buffer read_buf;
  bool closing = false;
  bool close_started = false;

  // Shared with the writing and closing callers.
  std::mutex queue_mu;  // guards the fields below
  std::condition_variable queue_cv;
  // Messages waiting to be written, the one being written first; `writing`
  // is set while the strand works through them.
  std::deque<std::shared_ptr<std::vector<uint8_t>>> out;
  bool writing = false;
  size_t queued = 0;
  bool failed = false;
  std::string failure;
  bool closed = false;
};

// Applies the settings every served WebSocket uses: binary writes of one
// frame each, no limit on message size (reads are piecewise anyway), and a
// bounded wait for the peer during the opening and closing handshakes.
void ConfigureServerWebSocket(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws);

}  // namespace glimra

#endif  // VELTO_GLIMRA_SERVER_WS_STREAM_STATE_H_
