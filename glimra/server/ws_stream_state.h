// The WebSocket state behind WsStream, shared by the listener that upgrades
// connections and the stream that carries them. Internal to this package.
//
// Every member except `read_buf` is touched only on the socket's strand;
// `read_buf` belongs to the stream's reader, which lends it to the strand for
// the duration of one read and waits for it.
#ifndef VELTO_GLIMRA_SERVER_WS_STREAM_STATE_H_
#define VELTO_GLIMRA_SERVER_WS_STREAM_STATE_H_

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "glimra/server/ws_stream.h"

namespace glimra {

struct WsStream::State {
  State(std::shared_ptr<boost::asio::io_context> ioc,
        boost::beast::websocket::stream<boost::beast::tcp_stream> s)
      : io(std::move(ioc)), ws(std::move(s)) {}
  // Keeps the io_context alive for as long as the socket that refers to it.
  std::shared_ptr<boost::asio::io_context> io;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
  boost::beast::flat_buffer read_buf;
  bool closing = false;
};

// Applies the settings every served WebSocket uses: binary writes of one
// frame each, no limit on message size (reads are piecewise anyway), and a
// bounded wait for the peer during the opening and closing handshakes.
void ConfigureServerWebSocket(boost::beast::websocket::stream<boost::beast::tcp_stream>& ws);

}  // namespace glimra

#endif  // VELTO_GLIMRA_SERVER_WS_STREAM_STATE_H_
