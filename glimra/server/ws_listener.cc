#include "glimra/server/ws_listener.h"

#include <boost/asio/strand.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <thread>
#include <vector>

#include "glimra/server/ws_stream_state.h"

namespace glimra {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Threads that run the io_context: the strand bridging keeps every socket on
// one of them at a time, two let a slow handshake not hold up relaying.
constexpr int kIoThreads = 2;
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr size_t kHeaderLimit = 16 * 1024;

bool PathServed(std::string_view served, std::string_view path) {
  if (served == "/" || served == path) return true;
  return !served.empty() && served.back() == '/' && path.substr(0, served.size()) == served;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool OffersToken(const http::request<http::string_body>& req, std::string_view token) {
  for (auto it = req.find(http::field::sec_websocket_protocol);
       it != req.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item == token) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

bool OriginParses(std::string_view origin) {
  if (origin.empty()) return false;
  for (unsigned char c : origin) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  if (origin.front() == '/') return true;
  size_t colon = origin.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(origin[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = origin[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string RequestPath(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && HexValue(target[i + 1]) >= 0 &&
        HexValue(target[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(target[i + 1]) * 16 + HexValue(target[i + 2])));
      i += 2;
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

struct WsListener::Impl {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(kIoThreads);
  // On a strand of its own: accepting and Stop() never run at once.
  tcp::acceptor acceptor{asio::make_strand(*io)};
  std::string path;
  OnUpgrade on_upgrade;
  error_code fatal;
  int port = 0;

  void Accept();
};

namespace {

// One HTTP connection from its request to the upgrade or the refusal.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<asio::io_context> io, tcp::socket socket, std::string path,
              WsListener::OnUpgrade on_upgrade)
      : io_(std::move(io)), stream_(std::move(socket)),
        path_(std::move(path)),
        on_upgrade_(std::move(on_upgrade)) {}

  void Start() {
    parser_.header_limit(kHeaderLimit);
    parser_.body_limit(kHeaderLimit);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buf_, parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->OnRequest(ec); });
  }

 private:
  void OnRequest(error_code ec) {
    if (ec) {
      if (ec != http::error::end_of_stream) Refuse(http::status::bad_request, ec.message());
      return;
    }
    const auto& req = parser_.get();
    std::string path = RequestPath(std::string_view(req.target().data(), req.target().size()));
    if (!PathServed(path_, path)) return Refuse(http::status::not_found, "404 page not found");
    if (req.method() != http::verb::get || !websocket::is_upgrade(req)) {
      return Refuse(http::status::bad_request, "not a websocket handshake");
    }
    if (req[http::field::sec_websocket_key].empty()) {
      return Refuse(http::status::bad_request, "missing Sec-WebSocket-Key");
    }
    if (req[http::field::sec_websocket_version] != "13") {
      return Refuse(http::status::bad_request, "unsupported Sec-WebSocket-Version", true);
    }
    auto origin = req[http::field::origin];
    if (!OriginParses(std::string_view(origin.data(), origin.size()))) {
      return Refuse(http::status::forbidden, "missing or bad Origin");
    }
    Upgrade(std::move(path));
  }

  void Refuse(http::status status, std::string reason, bool want_version = false) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    if (want_version) res->set(http::field::sec_websocket_version, "13");
    res->body() = std::move(reason) + "\n";
    res->keep_alive(false);
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](error_code, size_t) {
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  void Upgrade(std::string path) {
    auto req = parser_.release();
    bool binary = OffersToken(req, "binary");
    auto st = std::make_shared<WsStream::State>(
        io_, websocket::stream<asio::ip::tcp::socket>(stream_.release_socket()));
    ConfigureServerWebSocket(st->ws);
    st->ws.set_option(websocket::stream_base::decorator([binary](websocket::response_type& res) {
      res.erase(http::field::server);
      if (binary) res.set(http::field::sec_websocket_protocol, "binary");
    }));
    auto on_upgrade = on_upgrade_;
    st->ws.async_accept(req, [st, on_upgrade, path = std::move(path)](error_code ec) {
      if (ec) return;
      // The viewer's connection blocks for its whole life; give it a thread.
      std::thread([st, on_upgrade, path] {
        auto stream = std::make_shared<WsStream>(st);
        on_upgrade(stream, path);
        (void)stream->Close();
      }).detach();
    });
  }

  std::shared_ptr<asio::io_context> io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request_parser<http::string_body> parser_;
  const std::string path_;
  const WsListener::OnUpgrade on_upgrade_;
};

}  // namespace

void WsListener::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(*io), [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Running out of descriptors or memory passes; anything else ends serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        auto t = std::make_shared<asio::steady_timer>(acceptor.get_executor(),
                                                      std::chrono::milliseconds(20));
        t->async_wait([this, t](error_code) { Accept(); });
        return;
      }
      fatal = ec;
      acceptor.close();
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(io, std::move(socket), path, on_upgrade)->Start();
    Accept();
  });
}

WsListener::WsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsListener::~WsListener() = default;

base::Result<std::unique_ptr<WsListener>> WsListener::Open(const std::string& host,
                                                           const std::string& port,
                                                           std::string path,
                                                           OnUpgrade on_upgrade) {
  auto impl = std::make_unique<Impl>();
  impl->path = std::move(path);
  impl->on_upgrade = std::move(on_upgrade);
  std::string where = "listen tcp " + host + ":" + port + ": ";
  error_code ec;
  tcp::resolver resolver(*impl->io);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return base::Status::Error(where + ec.message());
  tcp::endpoint ep = results.begin()->endpoint();
  auto& a = impl->acceptor;
  if (a.open(ep.protocol(), ec) || a.set_option(tcp::acceptor::reuse_address(true), ec) ||
      a.bind(ep, ec) || a.listen(asio::socket_base::max_listen_connections, ec)) {
    return base::Status::Error(where + "bind: " + ec.message());
  }
  impl->port = a.local_endpoint(ec).port();
  return std::unique_ptr<WsListener>(new WsListener(std::move(impl)));
}

int WsListener::port() const { return impl_->port; }

base::Status WsListener::Serve() {
  asio::post(impl_->acceptor.get_executor(), [this] { impl_->Accept(); });
  std::vector<std::thread> extra;
  for (int i = 1; i < kIoThreads; ++i) extra.emplace_back([this] { impl_->io->run(); });
  impl_->io->run();
  for (auto& t : extra) t.join();
  if (impl_->fatal) return base::Status::Error("accept: " + impl_->fatal.message());
  return base::Status::Ok();
}

void WsListener::Stop() {
  asio::post(impl_->acceptor.get_executor(), [this] {
    error_code ignored;
    impl_->acceptor.close(ignored);
  });
}

}  // namespace glimra
