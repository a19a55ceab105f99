#include "glimra/server/ws_stream.h"

#include <cstring>
#include <future>

#include "glimra/server/ws_stream_state.h"

namespace glimra {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using boost::system::error_code;

// The largest piece one read takes from the WebSocket; a larger frame is
// handed over in several pieces.
constexpr size_t kReadPiece = 64 * 1024;

}  // namespace

void ConfigureServerWebSocket(websocket::stream<beast::tcp_stream>& ws) {
  beast::get_lowest_layer(ws).expires_never();
  auto t = websocket::stream_base::timeout::suggested(beast::role_type::server);
  t.handshake_timeout = std::chrono::seconds(10);
  ws.set_option(t);
  ws.binary(true);
  ws.auto_fragment(false);
  ws.read_message_max(0);
}

WsStream::WsStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

WsStream::~WsStream() { (void)Close(); }

base::Result<size_t> WsStream::Read(std::span<uint8_t> buf) {
  std::lock_guard<std::mutex> lock(read_mu_);
  if (buf.empty()) return size_t{0};
  auto& rb = state_->read_buf;
  // An empty frame hands out nothing, so the loop asks again.
  while (rb.size() == 0) {
    std::promise<error_code> done;
    auto st = state_;
    asio::dispatch(st->ws.get_executor(), [st, &done] {
      st->ws.async_read_some(st->read_buf, kReadPiece,
                             [&done](error_code ec, size_t) { done.set_value(ec); });
    });
    error_code ec = done.get_future().get();
    // Whatever arrived before an error is still handed out first.
    if (rb.size() > 0) break;
    if (ec == websocket::error::closed || ec == asio::error::eof) return EofError();
    if (ec) return base::Status::Error(ec.message());
  }
  size_t k = std::min(buf.size(), rb.size());
  std::memcpy(buf.data(), rb.data().data(), k);
  rb.consume(k);
  return k;
}

base::Status WsStream::Write(std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> lock(write_mu_);
  std::promise<error_code> done;
  auto st = state_;
  // The caller's bytes stay valid: this call waits for the write to finish.
  asio::dispatch(st->ws.get_executor(), [st, data, &done] {
    if (st->closing) {
      done.set_value(asio::error::not_connected);
      return;
    }
    st->ws.async_write(asio::buffer(data.data(), data.size()),
                       [&done](error_code ec, size_t) { done.set_value(ec); });
  });
  error_code ec = done.get_future().get();
  if (ec) return base::Status::Error(ec.message());
  return base::Status::Ok();
}

base::Status WsStream::Close() {
  auto st = state_;
  asio::dispatch(st->ws.get_executor(), [st] {
    if (st->closing) return;
    st->closing = true;
    if (!st->ws.is_open()) {
      error_code ignored;
      beast::get_lowest_layer(st->ws).socket().close(ignored);
      return;
    }
    st->ws.async_close(websocket::close_code::normal, [st](error_code) {
      error_code ignored;
      beast::get_lowest_layer(st->ws).socket().close(ignored);
    });
  });
  return base::Status::Ok();
}

}  // namespace glimra
