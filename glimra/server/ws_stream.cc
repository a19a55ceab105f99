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
// Writes queue up to this many bytes before a writer waits for the viewer.
constexpr size_t kMaxQueuedBytes = 4 << 20;

}  // namespace

void ConfigureServerWebSocket(websocket::stream<asio::ip::tcp::socket>& ws) {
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
    if (ec) {
      // The connection is over for writes too: say so at once rather than
      // after one more queued message.
      {
        std::lock_guard<std::mutex> q(state_->queue_mu);
        if (!state_->failed) {
          state_->failed = true;
          state_->failure = ec.message();
        }
      }
      state_->queue_cv.notify_all();
      if (ec == websocket::error::closed || ec == asio::error::eof) return EofError();
      return base::Status::Error(ec.message());
    }
  }
  size_t k = std::min(buf.size(), rb.size());
  std::memcpy(buf.data(), rb.data().data(), k);
  rb.consume(k);
  return k;
}

base::Status WsStream::Write(std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> lock(write_mu_);
  auto st = state_;
  // Queued rather than awaited: a wait for every small message would cost a
  // thread hand-off each, and the strand is only woken when it is idle.
  auto msg = std::make_shared<std::vector<uint8_t>>(data.begin(), data.end());
  bool start;
  {
    std::unique_lock<std::mutex> q(st->queue_mu);
    st->queue_cv.wait(q, [&] { return st->queued < kMaxQueuedBytes || st->failed || st->closed; });
    if (st->closed) return base::Status::Error("use of closed network connection");
    if (st->failed) return base::Status::Error(st->failure);
    st->queued += msg->size();
    st->out.push_back(std::move(msg));
    start = !st->writing;
    st->writing = true;
  }
  if (start) asio::dispatch(st->ws.get_executor(), [st] { WriteNext(st); });
  return base::Status::Ok();
}

void WsStream::WriteNext(const std::shared_ptr<State>& st) {
  std::shared_ptr<std::vector<uint8_t>> msg;
  {
    std::lock_guard<std::mutex> q(st->queue_mu);
    msg = st->out.front();
  }
  st->ws.async_write(asio::buffer(msg->data(), msg->size()), [st, msg](error_code ec, size_t) {
    bool more;
    {
      std::lock_guard<std::mutex> q(st->queue_mu);
      st->out.pop_front();
      st->queued -= msg->size();
      if (ec) {
        // Nothing queued behind a failed write can arrive in order any more.
        for (const auto& m : st->out) st->queued -= m->size();
        st->out.clear();
        if (!st->failed) {
          st->failed = true;
          st->failure = ec.message();
        }
      }
      more = !st->out.empty();
      st->writing = more;
    }
    st->queue_cv.notify_all();
    if (more) {
      WriteNext(st);
    } else if (st->closing) {
      StartClose(st);
    }
  });
}

void WsStream::StartClose(const std::shared_ptr<State>& st) {
  if (st->close_started) return;
  st->close_started = true;
  if (!st->ws.is_open()) {
    error_code ignored;
    st->ws.next_layer().close(ignored);
    return;
  }
  st->ws.async_close(websocket::close_code::normal, [st](error_code) {
    error_code ignored;
    st->ws.next_layer().close(ignored);
  });
}

base::Status WsStream::Close() {
  auto st = state_;
  {
    std::lock_guard<std::mutex> q(st->queue_mu);
    if (st->closed) return base::Status::Ok();
    st->closed = true;
  }
  st->queue_cv.notify_all();
  // What was written before Close still goes out, then the close frame.
  asio::dispatch(st->ws.get_executor(), [st] {
    st->closing = true;
    bool writing;
    {
      std::lock_guard<std::mutex> q(st->queue_mu);
      writing = st->writing;
    }
    // Otherwise the last write's completion starts the close.
    if (!writing) StartClose(st);
  });
  return base::Status::Ok();
}

}  // namespace glimra
