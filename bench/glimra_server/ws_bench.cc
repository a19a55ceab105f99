// Viewer-bound WebSocket throughput: bytes written as one message per write
// through the server side's WebSocket stream, read by a blocking client;
// beside it, in the same run, the same bytes sent by a plain TCP source
// through the websockify bridge to the same client.
//
// usage: glimra_ws_bench TOTAL_BYTES CHUNK_BYTES
// Prints one table row: chunk, MiB, ours MiB/s, bridge MiB/s, ratio.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "glimra/server/ws_listener.h"

extern char** environ;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Connects (retrying while the peer starts), then reads `total` bytes;
// returns the seconds from the end of the handshake to the last byte.
double ReadAll(int port, size_t total, const char* what) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  for (int attempt = 0;; ++attempt) {
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) break;
    ws.next_layer().close();
    if (attempt > 500) std::exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::origin, "http://bench");
    req.set(beast::http::field::sec_websocket_protocol, "binary");
  }));
  ws.handshake("127.0.0.1", "/");
  ws.read_message_max(0);
  auto start = Clock::now();
  size_t got = 0;
  beast::flat_buffer buf;
  while (got < total) {
    beast::error_code ec;
    size_t n = ws.read_some(buf, 1 << 20, ec);
    if (ec) break;
    got += n;
    buf.consume(buf.size());
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got < total) {
    std::fprintf(stderr, "%s: short read: %zu of %zu\n", what, got, total);
    std::exit(1);
  }
  return secs;
}

double Ours(size_t total, size_t chunk) {
  std::vector<uint8_t> data(chunk, 0x5a);
  auto l = glimra::WsListener::Open(
      "127.0.0.1", "0", "/", [&](std::shared_ptr<glimra::Stream> s, const std::string&) {
        for (size_t sent = 0; sent < total; sent += chunk) {
          auto w = s->Write(std::span<const uint8_t>(data.data(), std::min(chunk, total - sent)));
          if (!w.ok()) {
            std::fprintf(stderr, "write failed: %s\n", w.message().c_str());
            return;
          }
        }
      });
  if (!l.ok()) std::exit(1);
  std::thread served([&] { (*l)->Serve().IgnoreError(); });  // ends when the bench stops it
  double secs = ReadAll((*l)->port(), total, "server side");
  (*l)->Stop();
  served.join();
  return secs;
}

int ListenTcp(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    std::exit(1);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

double Bridge(size_t total, size_t chunk) {
  int src_port = 0;
  int src = ListenTcp(&src_port);
  std::promise<void> all_read;
  std::thread source([&] {
    int c = ::accept4(src, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<char> data(chunk, 0x5a);
    for (size_t sent = 0; sent < total;) {
      ssize_t n = ::send(c, data.data(), std::min(chunk, total - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    // Closing early would let the bridge drop what it still holds.
    all_read.get_future().wait();
    ::close(c);
  });
  int ws_port = 0;
  ::close(ListenTcp(&ws_port));
  std::string listen = "127.0.0.1:" + std::to_string(ws_port);
  std::string target = "127.0.0.1:" + std::to_string(src_port);
  std::vector<char*> args = {const_cast<char*>("websockify"), const_cast<char*>("--run-once"),
                             listen.data(), target.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, "websockify", &fa, nullptr, args.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  double secs = ReadAll(ws_port, total, "websockify");
  all_read.set_value();
  source.join();
  ::close(src);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TOTAL_BYTES CHUNK_BYTES\n", argv[0]);
    return 2;
  }
  size_t total = std::strtoull(argv[1], nullptr, 10);
  size_t chunk = std::strtoull(argv[2], nullptr, 10);
  double mib = total / 1048576.0;
  double ours = mib / Ours(total, chunk);
  double bridge = mib / Bridge(total, chunk);
  std::printf("| %zu | %.0f | %.1f | %.1f | %.2f |\n", chunk, mib, ours, bridge, ours / bridge);
  return 0;
}
