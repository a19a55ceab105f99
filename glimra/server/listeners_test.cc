#include "glimra/server/listeners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <string>
#include <thread>

#include "glimra/common/splice_pipe.h"
#include "glimra/server/client_messages.h"
#include "glimra/server/security.h"
#include "glimra/server/server_conn.h"
#include "glimra/server/viewer_config.h"
#include "glimra/server/ws_listener.h"
#include "lib/testing/test_pki.h"
#include "lib/testing/test_util.h"

namespace glimra {
namespace {

// A proxy session's two connections hold each other for the life of the
// process, which ends with _exit; these tests run sessions and listeners
// in-process and stop them midway, so what they leave is no leak.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

std::string ReadAllFd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

std::string ReadN(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, r);
  }
  return out;
}

// A WebSocket listener on a free loopback port, served on its own thread.
class ServedListener {
 public:
  explicit ServedListener(WsListener::OnUpgrade on_upgrade, std::string path = "/",
                          std::shared_ptr<const TlsContext> tls = nullptr) {
    auto l =
        WsListener::Open("127.0.0.1", "0", std::move(path), std::move(on_upgrade), std::move(tls));
    EXPECT_TRUE(l.ok()) << l.status().message();
    listener_ = std::move(*l);
    served_ = std::async(std::launch::async, [this] { return listener_->Serve(); });
  }
  ~ServedListener() {
    listener_->Stop();
    served_.wait();
  }
  int port() const { return listener_->port(); }

 private:
  std::unique_ptr<WsListener> listener_;
  std::future<base::Status> served_;
};

// Sends an upgrade request (with `after` in the same write) and returns the
// answer's head, read byte by byte so that nothing behind it is taken.
std::string SendUpgrade(int fd, const std::string& extra_headers, const std::string& version,
                        const std::string& first_line, const std::string& after = "") {
  std::string req = first_line +
                    "\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: " +
                    version + "\r\n" + extra_headers + "\r\n" + after;
  EXPECT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string more = ReadN(fd, 1);
    if (more.empty()) break;
    head += more;
  }
  return head;
}

std::string Handshake(int port, const std::string& extra_headers, const std::string& version = "13",
                      const std::string& first_line = "GET /abc HTTP/1.1") {
  int fd = ConnectLoopback(port);
  std::string head = SendUpgrade(fd, extra_headers, version, first_line);
  ::close(fd);
  return head;
}

TEST(WsListenerTest, HandshakeAnswers) {
  std::atomic<int> upgraded{0};
  ServedListener l([&](std::shared_ptr<Stream>, const std::string&) { upgraded++; });
  struct Case {
    std::string name, headers, version, first_line, status, protocol;
  } cases[] = {
      {"no origin", "", "13", "GET /abc HTTP/1.1", "HTTP/1.1 403", ""},
      {"empty origin", "Origin: \r\n", "13", "GET /abc HTTP/1.1", "HTTP/1.1 403", ""},
      {"origin not a url", "Origin: null\r\n", "13", "GET /abc HTTP/1.1", "HTTP/1.1 403", ""},
      {"old version", "Origin: http://x\r\n", "8", "GET /abc HTTP/1.1", "HTTP/1.1 400", ""},
      {"post", "Origin: http://x\r\n", "13", "POST /abc HTTP/1.1", "HTTP/1.1 400", ""},
      {"no subprotocol", "Origin: http://x\r\n", "13", "GET /abc HTTP/1.1", "HTTP/1.1 101", ""},
      {"binary offered", "Origin: http://x\r\nSec-WebSocket-Protocol: base64, binary\r\n", "13",
       "GET / HTTP/1.1", "HTTP/1.1 101", "binary"},
      {"other offered", "Origin: https://x:8/\r\nSec-WebSocket-Protocol: chat\r\n", "13",
       "GET /a/b?c=d HTTP/1.1", "HTTP/1.1 101", ""},
  };
  int want_upgrades = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = Handshake(l.port(), c.headers, c.version, c.first_line);
    EXPECT_EQ(head.substr(0, 12), c.status) << head;
    bool has_protocol = head.find("Sec-WebSocket-Protocol: binary") != std::string::npos;
    EXPECT_EQ(has_protocol, !c.protocol.empty()) << head;
    if (c.status == "HTTP/1.1 101") ++want_upgrades;
  }
  EXPECT_TRUE(testing_util::WaitUntil([&] { return upgraded == want_upgrades; }));
}

TEST(WsListenerTest, PlainRequestIsRefused) {
  ServedListener l([](std::shared_ptr<Stream>, const std::string&) {});
  int fd = ConnectLoopback(l.port());
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  EXPECT_EQ(ReadAllFd(fd).substr(0, 12), "HTTP/1.1 400");
  ::close(fd);
}

TEST(WsListenerTest, ServedPathLimitsRequests) {
  ServedListener l([](std::shared_ptr<Stream>, const std::string&) {}, "/ws");
  EXPECT_EQ(Handshake(l.port(), "Origin: http://x\r\n").substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(Handshake(l.port(), "Origin: http://x\r\n", "13", "GET /ws HTTP/1.1").substr(0, 12),
            "HTTP/1.1 101");
}

// A WebSocket viewer built on the same library, in blocking form.
class WsClient {
 public:
  WsClient(int port, const std::string& path) : ws_(io_) {
    tcp::resolver r(io_);
    asio::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, "http://test"); }));
    ws_.handshake("127.0.0.1", path);
  }
  void SendText(const std::string& s) {
    ws_.text(true);
    ws_.write(asio::buffer(s));
  }
  void SendBinary(const std::string& s) {
    ws_.binary(true);
    ws_.write(asio::buffer(s));
  }
  // One message: its payload and whether it was binary.
  std::pair<std::string, bool> Receive(beast::error_code& ec) {
    beast::flat_buffer b;
    ws_.read(b, ec);
    return {beast::buffers_to_string(b.data()), ws_.got_binary()};
  }
  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

TEST(WsStreamTest, MessagesFormOneStreamAndEachWriteIsOneBinaryMessage) {
  std::promise<std::pair<std::string, std::string>> got;
  ServedListener l([&](std::shared_ptr<Stream> s, const std::string& path) {
    Bytes buf(12);
    auto r = ReadFull(*s, buf);
    for (std::string piece : {"one", "two", "three"}) {
      EXPECT_TRUE(WriteText(*s, piece).ok());
    }
    got.set_value({path, r.ok() ? std::string(buf.begin(), buf.end()) : r.message()});
  });
  WsClient c(l.port(), "/abc%20d?x=1");
  c.SendText("RFB ");
  c.SendBinary("");
  c.SendBinary("003.008\n");
  auto [path, data] = got.get_future().get();
  EXPECT_EQ(path, "/abc d");
  EXPECT_EQ(data, "RFB 003.008\n");
  beast::error_code ec;
  for (std::string want : {"one", "two", "three"}) {
    auto [payload, binary] = c.Receive(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(payload, want);
    EXPECT_TRUE(binary);
  }
  // The handler has returned: the listener closes the connection.
  c.Receive(ec);
  EXPECT_EQ(ec, websocket::error::closed);
}

// The relay's bulk path: bytes spliced from another socket leave as one
// binary message, exactly as a Write of them would.
TEST(WsStreamTest, ASplicedWriteIsOneBinaryMessage) {
  std::string sent(200000, 0);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  ServedListener l([&](std::shared_ptr<Stream> s, const std::string&) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    base::UniqueFd near(fds[0]), far(fds[1]);
    ASSERT_EQ(::send(far.get(), sent.data(), sent.size(), MSG_DONTWAIT),
              static_cast<ssize_t>(sent.size()));
    auto pipe = SplicePipe::Make(1 << 20);
    ASSERT_TRUE(pipe.ok()) << pipe.status().message();
    ASSERT_TRUE(s->CanWriteSpliced());
    for (size_t passed = 0; passed < sent.size();) {
      auto n = (*pipe)->Pass(near.get(), 1 << 20);
      ASSERT_TRUE(n.ok() && *n > 0);
      ASSERT_TRUE(s->WriteSpliced(**pipe, *n).ok());
      passed += *n;
    }
  });
  WsClient c(l.port(), "/");
  std::string got;
  beast::error_code ec;
  while (got.size() < sent.size()) {
    auto [payload, binary] = c.Receive(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(binary);
    got += payload;
  }
  EXPECT_TRUE(got == sent);
}

// One task reads while another writes, as the viewer's and the target's
// tasks do; neither direction may lose or tear a frame.
TEST(WsStreamTest, ConcurrentReaderAndWriter) {
  constexpr int kMessages = 2000;
  const std::string payload(300, 'p');
  std::promise<size_t> read_total;
  ServedListener l([&](std::shared_ptr<Stream> s, const std::string&) {
    std::thread writer([&] {
      for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(WriteText(*s, payload).ok());
    });
    size_t total = 0;
    Bytes buf(1000);
    while (total < kMessages * payload.size()) {
      auto n = s->Read(buf);
      if (!n.ok()) break;
      for (size_t i = 0; i < *n; ++i) EXPECT_EQ(buf[i], 'q');
      total += *n;
    }
    writer.join();
    read_total.set_value(total);
  });
  WsClient c(l.port(), "/");
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) c.SendBinary(std::string(300, 'q'));
  });
  beast::error_code ec;
  for (int i = 0; i < kMessages; ++i) {
    auto [got, binary] = c.Receive(ec);
    ASSERT_FALSE(ec);
    ASSERT_EQ(got, payload);
  }
  sender.join();
  EXPECT_EQ(read_total.get_future().get(), kMessages * payload.size());
}

TEST(WsStreamTest, PeerCloseReadsAsEofAndWritesFail) {
  std::promise<std::pair<bool, bool>> result;
  std::promise<void> closed;
  ServedListener l([&](std::shared_ptr<Stream> s, const std::string&) {
    Bytes b(1);
    auto r = s->Read(b);
    closed.get_future().wait();
    bool eof = !r.ok() && IsEof(r.status());
    // The close handshake has completed by the time the read saw it.
    bool write_failed = !WriteText(*s, "late").ok();
    result.set_value({eof, write_failed});
  });
  {
    WsClient c(l.port(), "/");
    c.ws().close(websocket::close_code::normal);
  }
  closed.set_value();
  auto [eof, write_failed] = result.get_future().get();
  EXPECT_TRUE(eof);
  EXPECT_TRUE(write_failed);
}

// Raw frames as a viewer sends them: masked, with the given first byte.
std::string ClientFrame(uint8_t b0, const std::string& payload, bool masked = true) {
  std::string f(1, static_cast<char>(b0));
  const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  uint8_t b1 = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f += static_cast<char>(b1 | payload.size());
  } else {
    f += static_cast<char>(b1 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  if (masked) f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    f += static_cast<char>(payload[i] ^ (masked ? mask[i & 3] : 0));
  }
  return f;
}

// Connects and sends the upgrade request with `frames` right behind it in
// the same write; returns the socket once the 101 answer has been read.
int RawUpgrade(int port, const std::string& frames) {
  int fd = ConnectLoopback(port);
  std::string head = SendUpgrade(fd, "Origin: http://x\r\n", "13", "GET / HTTP/1.1", frames);
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;
  // The accept value for this key as RFC 6455 works it out.
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  return fd;
}

// Frames that arrive with the request, a fragmented message with a ping
// between its fragments, and a payload past the 16-bit length form.
TEST(WsStreamTest, PingBetweenFragmentsIsAnsweredAndLongFramesUseTheLongForm) {
  const std::string big(70000, 'z');
  std::promise<std::string> got;
  ServedListener l([&](std::shared_ptr<Stream> s, const std::string&) {
    Bytes buf(12);
    auto r = ReadFull(*s, buf);
    got.set_value(r.ok() ? std::string(buf.begin(), buf.end()) : r.message());
    EXPECT_TRUE(WriteText(*s, big).ok());
  });
  int fd = RawUpgrade(l.port(), ClientFrame(0x01, "RFB ") + ClientFrame(0x89, "hi") +
                                    ClientFrame(0x00, "003.") + ClientFrame(0x80, "008\n"));
  EXPECT_EQ(got.get_future().get(), "RFB 003.008\n");
  EXPECT_EQ(ReadN(fd, 4), std::string("\x8a\x02hi", 4));
  std::string head = ReadN(fd, 10);
  EXPECT_EQ(head, std::string("\x82\x7f\0\0\0\0\0\x01\x11\x70", 10));
  EXPECT_EQ(ReadN(fd, big.size()), big);
  // Then our close (1000), once the handler has returned.
  EXPECT_EQ(ReadN(fd, 4), std::string("\x88\x02\x03\xe8", 4));
  ::close(fd);
}

TEST(WsStreamTest, FramesNoViewerMaySendEndTheStreamWithProtocolError) {
  struct Case {
    std::string name, frame;
  } cases[] = {
      {"unmasked", ClientFrame(0x82, "x", false)},
      {"reserved bit", ClientFrame(0xc2, "x")},
      {"reserved opcode", ClientFrame(0x83, "x")},
      {"long ping", ClientFrame(0x89, std::string(126, 'p'))},
      {"fragmented ping", ClientFrame(0x09, "p")},
      {"one-byte close", ClientFrame(0x88, "x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> err;
    ServedListener l([&](std::shared_ptr<Stream> s, const std::string&) {
      Bytes b(4);
      auto r = s->Read(b);
      err.set_value(r.ok() ? "read " + std::to_string(*r) : r.status().message());
    });
    int fd = RawUpgrade(l.port(), c.frame);
    EXPECT_EQ(err.get_future().get().substr(0, 11), "websocket: ");
    EXPECT_EQ(ReadN(fd, 4), std::string("\x88\x02\x03\xea", 4));
    ::close(fd);
  }
}

// A viewer over TLS that checks the listener's certificate against the test
// authority, upgrades, sends a message and reads a long one back: the
// records a frame's header and payload are gathered into arrive whole.
TEST(WsStreamTest, TlsViewerExchangesFramesWithAVerifiedServer) {
  testing_util::TestPki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  auto tls = TlsContext::Load(pki.server_cert(), pki.server_key());
  ASSERT_TRUE(tls.ok()) << tls.status().message();
  const std::string big(40000, 'b');
  std::promise<std::string> got;
  ServedListener l(
      [&](std::shared_ptr<Stream> s, const std::string&) {
        Bytes buf(5);
        auto r = ReadFull(*s, buf);
        got.set_value(r.ok() ? std::string(buf.begin(), buf.end()) : r.message());
        EXPECT_TRUE(WriteText(*s, "ab").ok());
        EXPECT_TRUE(WriteText(*s, big).ok());
      },
      "/", *tls);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, pki.ca().c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  int fd = ConnectLoopback(l.port());
  SSL_set_fd(ssl, fd);
  SSL_set1_host(ssl, "127.0.0.1");
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string req =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: https://x\r\n\r\n" +
      ClientFrame(0x82, "hello");
  ASSERT_EQ(SSL_write(ssl, req.data(), req.size()), int(req.size()));
  std::string in;
  auto want = [&](size_t n) {
    char buf[16384];
    while (in.size() < n) {
      int k = SSL_read(ssl, buf, sizeof buf);
      if (k <= 0) break;
      in.append(buf, k);
    }
  };
  want(4);
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos && in.size() < 4096)
    want(in.size() + 1);
  ASSERT_EQ(in.substr(0, 12), "HTTP/1.1 101");
  in.erase(0, head_end + 4);
  EXPECT_EQ(got.get_future().get(), "hello");
  const std::string frames = std::string(
                                 "\x82\x02"
                                 "ab",
                                 4) +
                             "\x82\x7e\x9c\x40" + big;
  want(frames.size());
  EXPECT_EQ(in.substr(0, frames.size()), frames);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
}

TEST(ListenUrlTest, Cases) {
  struct Case {
    std::string url, host, port, path;
    bool ok;
  } cases[] = {
      {"http://0.0.0.0:6080/", "0.0.0.0", "6080", "/", true},
      {"http://0.0.0.0:6080", "0.0.0.0", "6080", "/", true},
      {"http://[::1]:80/ws?x", "[::1]", "80", "/ws", true},
      {"/", "", "", "/", true},
      {"http://0.0.0.0:60a0/", "", "", "", false},
      {"http://0.0.0.0:-1/", "", "", "", false},
      {"://x", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseListenUrl(c.url);
    ASSERT_EQ(u.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
  }
  EXPECT_EQ(ParseListenUrl("http://0.0.0.0:x/").status().message(),
            "parse \"http://0.0.0.0:x/\": invalid port \":x\" after host");
}

TEST(OriginTest, Cases) {
  for (const char* good : {"http://localhost:8080", "https://a.b", "file:///x", "/relative"}) {
    EXPECT_TRUE(OriginParses(good)) << good;
  }
  for (const char* bad : {"", "null", "http ://x", "1http://x", ":x"}) {
    EXPECT_FALSE(OriginParses(bad)) << bad;
  }
}

TEST(FirstConnectionTimerTest, FiresOnlyWithoutRelease) {
  std::atomic<int> fired{0};
  {
    FirstConnectionTimer t(std::chrono::milliseconds(20), [&] { fired++; });
    EXPECT_TRUE(testing_util::WaitUntil([&] { return fired == 1; }));
  }
  {
    FirstConnectionTimer t(std::chrono::seconds(30), [&] { fired++; });
    t.Release();
    t.Release();  // later viewers: no effect, no wait
  }
  EXPECT_EQ(fired, 1);
}

// The end of the process runs on the timer's own thread and drops the
// timer there.
TEST(FirstConnectionTimerTest, TheTimeoutMayDropItsOwnTimer) {
  std::mutex mu;
  std::unique_ptr<FirstConnectionTimer> timer;
  std::atomic<bool> dropped{false};
  {
    std::lock_guard<std::mutex> l(mu);
    timer = std::make_unique<FirstConnectionTimer>(std::chrono::milliseconds(10), [&] {
      std::lock_guard<std::mutex> inner(mu);
      timer.reset();
      dropped = true;
    });
  }
  EXPECT_TRUE(testing_util::WaitUntil([&] { return dropped.load(); }));
}

ServerConfig NoneConfig() { return NewViewerConfig("", {}); }

TEST(TcpServeTest, ServesViewersUntilAcceptFails) {
  // Each viewer is served on a detached thread that may still read the
  // configuration after the test has seen its bytes; as in the program, the
  // configuration outlives every connection.
  static const ServerConfig* const cfg = new ServerConfig(NoneConfig());
  int port = testing_util::PickFreePort();
  auto fd = TcpListen(":" + std::to_string(port));
  ASSERT_TRUE(fd.ok()) << fd.status().message();
  auto loop = std::async(std::launch::async, [&] { return TcpAcceptLoop(fd->get(), cfg); });
  for (int viewer = 0; viewer < 2; ++viewer) {
    int c = ConnectLoopback(port);
    EXPECT_EQ(ReadN(c, 12), "RFB 003.008\n");
    std::string answer = "RFB 003.008\n\x01\x01";
    ASSERT_EQ(::write(c, answer.data(), answer.size()), ssize_t(answer.size()));
    std::string rest = ReadN(c, 2 + 4 + 24 + 8);
    EXPECT_EQ(rest.substr(0, 6), std::string("\x01\x01\0\0\0\0", 6));
    EXPECT_EQ(rest.substr(rest.size() - 8), "workDesk");
    ::close(c);
  }
  auto again = TcpListen(":" + std::to_string(port));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.status().message().find("bind"), std::string::npos);
  ::shutdown(fd->get(), SHUT_RDWR);
  EXPECT_FALSE(loop.get().ok());
}

// The ways Listen asks for the end of the process, each in a child of its
// own whose end request exits with the status asked for (so WsServe's own
// result, dropped below, is never the thing checked).
class ListenExitTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  static ServerConfig ExitingConfig() {
    ServerConfig cfg = NoneConfig();
    cfg.PreTimeOut = 60;
    cfg.EndProcess = [](int status) {
      std::fflush(nullptr);
      ::_exit(status);
    };
    return cfg;
  }
};

TEST_F(ListenExitTest, UnparsableAddressEndsWithStatusOne) {
  ServerConfig cfg = ExitingConfig();
  EXPECT_EXIT(
      {
        dup2(2, 1);
        WsServe("http://0.0.0.0:abc/", &cfg).IgnoreError();
      },
      ::testing::ExitedWithCode(1), "error while parsing url: parse");
}

TEST_F(ListenExitTest, TimeoutWithoutViewerEndsWithStatusZero) {
  ServerConfig cfg = ExitingConfig();
  cfg.PreTimeOut = 0;
  std::string url = "http://127.0.0.1:" + std::to_string(testing_util::PickFreePort()) + "/";
  EXPECT_EXIT(WsServe(url, &cfg).IgnoreError(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ListenExitTest, BusyPortEndsWithStatusTwo) {
  ServerConfig cfg = ExitingConfig();
  int port = testing_util::PickFreePort();
  auto busy = TcpListen("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(busy.ok());
  EXPECT_EXIT(WsServe("http://127.0.0.1:" + std::to_string(port) + "/", &cfg).IgnoreError(),
              ::testing::ExitedWithCode(2), "ListenAndServe: listen tcp 127.0.0.1:");
}

TEST_F(ListenExitTest, FailedViewerSetUpEndsWithStatusOne) {
  ServerConfig cfg = ExitingConfig();
  int port = testing_util::PickFreePort();
  EXPECT_EXIT(
      {
        std::thread([port] {
          testing_util::WaitForPort(port);
          WsClient c(port, "/abc");
          c.SendBinary("RFB 004.000\n");
          beast::error_code ec;
          c.Receive(ec);
          c.Receive(ec);
        }).detach();
        WsServe("http://127.0.0.1:" + std::to_string(port) + "/", &cfg).IgnoreError();
      },
      ::testing::ExitedWithCode(1),
      "Error attaching new connection. ProtocolVersion handshake failed; unsupported version");
}

}  // namespace
}  // namespace glimra
