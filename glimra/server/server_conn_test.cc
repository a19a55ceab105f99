#include "glimra/server/server_conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "glimra/common/vnc_auth.h"
#include "glimra/logger/logger.h"
#include "glimra/server/client_messages.h"
#include "glimra/server/security.h"
#include "glimra/server/viewer_config.h"
#include "lib/testing/test_util.h"

namespace glimra {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The viewer's end of a socket pair; reads give up after a few seconds so a
// fault fails the test instead of hanging it.
class Viewer {
 public:
  explicit Viewer(int fd) : fd_(fd) {}
  ~Viewer() { ::close(fd_); }
  void Send(const Bytes& b) { ASSERT_EQ(::write(fd_, b.data(), b.size()), ssize_t(b.size())); }
  Bytes Read(size_t n) {
    Bytes out;
    while (out.size() < n) {
      uint8_t buf[4096];
      ssize_t r = ReadSome(buf, std::min(n - out.size(), sizeof buf));
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // Everything up to the end of the stream.
  Bytes ReadToEnd() {
    Bytes out;
    uint8_t buf[4096];
    for (ssize_t r; (r = ReadSome(buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + r);
    return out;
  }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  ssize_t ReadSome(uint8_t* buf, size_t n) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    return ::read(fd_, buf, n);
  }
  int fd_;
};

class FakeEncoding : public IEncoding {
 public:
  explicit FakeEncoding(EncodingType t) : t_(t) {}
  base::Result<std::shared_ptr<IEncoding>> Read(const PixelFormat&, const Rectangle&,
                                                RfbReadHelper&) override {
    return Unowned(this);
  }
  EncodingType Type() const override { return t_; }
  base::Result<size_t> WriteTo(ByteWriter&) override { return size_t{0}; }

 private:
  EncodingType t_;
};

// Keeps what reaches a listener; fails on the `fail_at`-th parsed message.
class Collector : public SegmentConsumer {
 public:
  base::Status Consume(const RfbSegment& seg) override {
    std::lock_guard<std::mutex> lock(mu);
    types.push_back(seg.SegmentType);
    if (seg.SegmentType == SegmentFullyParsedClientMessage) {
      messages.push_back(seg.ClientMsg);
      if (static_cast<int>(messages.size()) == fail_at) return base::Status::Error("full");
    }
    return base::Status::Ok();
  }
  std::mutex mu;
  std::vector<SegmentType> types;
  std::vector<std::shared_ptr<const ClientMessage>> messages;
  int fail_at = -1;
};

ServerConfig BaseConfig() {
  return NewViewerConfig(
      "", {std::make_shared<FakeEncoding>(EncRaw), std::make_shared<FakeEncoding>(EncTight),
           std::make_shared<FakeEncoding>(EncCopyRect)});
}

struct Pair {
  std::unique_ptr<Viewer> viewer;
  std::shared_ptr<FdStream> server;
};

Pair MakePair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {std::make_unique<Viewer>(sv[0]), std::make_shared<FdStream>(base::UniqueFd(sv[1]))};
}

// Runs attachNewServerConn on its own thread, as a listener does.
std::future<base::Status> Attach(std::shared_ptr<Stream> s, const ServerConfig* cfg,
                                 std::string session = "abc") {
  return std::async(std::launch::async,
                    [s, cfg, session] { return attachNewServerConn(s, cfg, session); });
}

TEST(ParseProtoVersionTest, Cases) {
  struct Case {
    std::string in;
    unsigned major, minor;
    std::string error;
  } cases[] = {
      {"RFB 003.008\n", 3, 8, ""},
      {"RFB 003.007\n", 3, 7, ""},
      {"RFB 004.001\n", 4, 1, ""},
      {"RFB 003.00", 0, 0, "ProtocolVersion message too short (10 < 12)"},
      {"XYZ 003.008\n", 0, 0, "error parsing ProtocolVersion."},
      {"RFB 003,008\n", 0, 0, "error parsing ProtocolVersion."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseProtoVersion(B(c.in));
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << v.status().message();
      EXPECT_EQ(v->major, c.major);
      EXPECT_EQ(v->minor, c.minor);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.status().message(), c.error);
    }
  }
}

TEST(ServerVersionHandlerTest, RecordsOrRefusesTheViewersVersion) {
  struct Case {
    std::string sent, protocol, error;
    unsigned minor;
  } cases[] = {
      {"RFB 003.008\n", "RFB 003.008\n", "", 8},
      {"RFB 003.889\n", "RFB 003.008\n", "", 889},
      {"RFB 003.007\n", "RFB 003.003\n", "", 7},
      {"RFB 003.003\n", "RFB 003.003\n", "", 3},
      {"RFB 004.000\n", "", "ProtocolVersion handshake failed; unsupported version 'RFB 004.000\n'",
       8},
      {"RFB 003.002\n", "", "ProtocolVersion handshake failed; unsupported version 'RFB 003.002\n'",
       8},
  };
  ServerConfig cfg = BaseConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Pair p = MakePair();
    auto conn = *NewServerConn(p.server, &cfg);
    p.viewer->Send(B(c.sent));
    base::Status s = ServerVersionHandler(cfg, conn);
    EXPECT_EQ(p.viewer->Read(12), B("RFB 003.008\n"));
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(conn->Protocol(), c.protocol);
    } else {
      EXPECT_EQ(s.message(), c.error);
    }
    EXPECT_EQ(conn->ViewerMinor(), c.minor);
  }
}

TEST(AttachTest, ShortVersionClosesTheStream) {
  ServerConfig cfg = BaseConfig();
  Pair p = MakePair();
  auto done = Attach(p.server, &cfg);
  p.viewer->Send(B("RFB 003.008"));
  p.viewer->CloseWrite();
  EXPECT_FALSE(done.get().ok());
  EXPECT_EQ(p.viewer->ReadToEnd(), B("RFB 003.008\n"));
}

TEST(AttachTest, NoClientMessagesIsRefused) {
  ServerConfig cfg = BaseConfig();
  cfg.ClientMessages.clear();
  Pair p = MakePair();
  auto s = attachNewServerConn(p.server, &cfg, "x");
  EXPECT_EQ(s.message(), "ClientMessage 0");
}

// The whole handshake with security None, a hook that changes the size and
// pixel format as the proxy's does, and then the message loop.
TEST(AttachTest, NoneHandshakeThenMessagesReachListeners) {
  ServerConfig cfg = BaseConfig();
  cfg.UseDummySession = true;
  auto collector = std::make_shared<Collector>();
  std::shared_ptr<ServerConn> kept;
  PixelFormat target_pf = NewPixelFormat(16);
  cfg.NewConnHandler = [&](const ServerConfig&, const std::shared_ptr<ServerConn>& c) {
    kept = c;
    c->SetWidth(640);
    c->SetHeight(480);
    c->SetPixelFormat(target_pf);
    c->SetDesktopName("target desktop");
    c->Listeners->AddListener(collector);
    return base::Status::Ok();
  };
  Pair p = MakePair();
  auto done = Attach(p.server, &cfg);
  EXPECT_EQ(p.viewer->Read(12), B("RFB 003.008\n"));
  p.viewer->Send(B("RFB 003.008\n"));
  EXPECT_EQ(p.viewer->Read(2), (Bytes{1, 1}));
  p.viewer->Send({1});
  EXPECT_EQ(p.viewer->Read(4), (Bytes{0, 0, 0, 0}));
  p.viewer->Send({1});  // ClientInit, shared

  Bytes want = {0x02, 0x80, 0x01, 0xe0};
  auto wire = target_pf.Wire();
  want.insert(want.end(), wire.begin(), wire.end());
  want.insert(want.end(), {0, 0, 0, 8});
  for (char ch : std::string("workDesk")) want.push_back(ch);
  EXPECT_EQ(p.viewer->Read(want.size()), want);

  // SetPixelFormat (8 bpp), SetEncodings (Tight, an unsupported 99, Raw),
  // an empty ClientCutText, a pointer event.
  p.viewer->Send({0, 0, 0, 0, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  p.viewer->Send({2, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 99, 0, 0, 0, 0});
  p.viewer->Send({6, 0, 0, 0, 0, 0, 0, 0});
  p.viewer->Send({5, 1, 0, 9, 0, 8});
  p.viewer->CloseWrite();
  ASSERT_TRUE(done.get().ok());

  ASSERT_EQ(collector->messages.size(), 4u);
  EXPECT_EQ(collector->types.back(), SegmentConnectionClosed);
  EXPECT_EQ(collector->types.size(), 5u);
  auto* cut = dynamic_cast<const MsgClientCutText*>(collector->messages[2].get());
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->Length, 0u);
  EXPECT_EQ(kept->SessionId, "dummySession");
  EXPECT_EQ(kept->CurrentPixelFormat().BPP, 8);
  std::vector<EncodingType> encs;
  for (auto& e : kept->Encodings()) encs.push_back(e->Type());
  EXPECT_EQ(encs, (std::vector<EncodingType>{EncRaw, EncTight, EncCopyRect, EncTight, EncRaw}));
  // The end of the loop closes the viewer's stream.
  EXPECT_EQ(p.viewer->ReadToEnd(), Bytes{});
}

TEST(AttachTest, SessionIdIsKeptWithoutDummySessions) {
  ServerConfig cfg = BaseConfig();
  std::shared_ptr<ServerConn> kept;
  cfg.NewConnHandler = [&](const ServerConfig&, const std::shared_ptr<ServerConn>& c) {
    kept = c;
    return base::Status::Ok();
  };
  Pair p = MakePair();
  auto done = Attach(p.server, &cfg, "abc");
  p.viewer->Send(B("RFB 003.008\n"));
  p.viewer->Send({1, 1});
  p.viewer->CloseWrite();
  ASSERT_TRUE(done.get().ok());
  EXPECT_EQ(kept->SessionId, "abc");
}

TEST(AttachTest, FailingHookClosesTheViewer) {
  ServerConfig cfg = BaseConfig();
  cfg.NewConnHandler = [](const ServerConfig&, const std::shared_ptr<ServerConn>&) {
    return base::Status::Error("dial tcp: connection refused");
  };
  Pair p = MakePair();
  auto done = Attach(p.server, &cfg);
  p.viewer->Send(B("RFB 003.008\n"));
  p.viewer->Send({1});
  p.viewer->Send({1});  // ClientInit: the hook runs after it
  EXPECT_EQ(done.get().message(), "dial tcp: connection refused");
  EXPECT_EQ(p.viewer->ReadToEnd(),
            (Bytes{'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n', 1, 1, 0, 0, 0, 0}));
}

// The loop ends, with its closing segment, on each of its error paths.
TEST(HandleTest, ErrorsEndTheLoop) {
  struct Case {
    std::string name;
    Bytes sent;
    int fail_at;
    size_t messages;
    bool close_after;
  } cases[] = {
      {"client fence", {4, 1, 0, 0, 0, 0, 0, 65, 248, 0, 0, 0, 0, 0, 0, 0}, -1, 1, false},
      {"unknown type", {7, 0, 0}, -1, 0, false},
      {"oversized cut text", {6, 0, 0, 0, 0x10, 0, 0, 0, 'a'}, -1, 0, false},
      {"truncated body", {3, 0, 0}, -1, 0, true},
      {"listener fails", {5, 0, 0, 1, 0, 1, 5, 0, 0, 2, 0, 2}, 1, 1, false},
  };
  ServerConfig cfg = BaseConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = MakePair();
    auto conn = *NewServerConn(p.server, &cfg);
    auto collector = std::make_shared<Collector>();
    collector->fail_at = c.fail_at;
    conn->Listeners->AddListener(collector);
    p.viewer->Send(c.sent);
    // Otherwise the viewer keeps its end open: only the loop's own checks
    // may end it.
    if (c.close_after) p.viewer->CloseWrite();
    EXPECT_FALSE(conn->handle().ok());
    EXPECT_EQ(collector->messages.size(), c.messages);
    ASSERT_FALSE(collector->types.empty());
    EXPECT_EQ(collector->types.back(), SegmentConnectionClosed);
  }
}

TEST(HandleTest, LogLines) {
  testing_util::TempDir dir;
  std::string log_path = dir.File("out");
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  logger::SetOutputFdForTesting(fd);
  logger::SetLogLevel("debug");
  ServerConfig cfg = BaseConfig();
  Pair p = MakePair();
  auto conn = *NewServerConn(p.server, &cfg);
  p.viewer->Send({0, 0, 0, 0, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 248});
  EXPECT_FALSE(conn->handle().ok());
  logger::SetLogLevel("info");
  logger::SetOutputFdForTesting(1);
  ::close(fd);
  std::string log = testing_util::ReadFile(log_path);
  for (const char* line : {
           "[Debug] ServerConn.handle: got messagetype, 0\n",
           "[Debug] ServerConn.handle: found message type, true\n",
           "[Debug] ClientUpdater.Consume: updating pixel format\n",
           "[Debug] IServerConn.Handle got ClientMessage: SetPixelFormat, &{PF:{BPP:8 Depth:8 ",
           "[Debug] ServerConn.handle: got messagetype, 248\n",
           "[Debug] ServerConn.handle: found message type, false\n",
           "[Error] ServerConn.handle: unsupported message-type: 248\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- in ---\n" << log;
  }
}

struct AuthCase {
  std::string configured;
  std::string given;
  bool accepted;
};

void PrintTo(const AuthCase& c, std::ostream* os) {
  *os << c.configured.size() << "-byte password, " << c.given.size() << "-byte answer";
}

class VncAuthTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(VncAuthTest, ChallengeAndResult) {
  const AuthCase& c = GetParam();
  ServerConfig cfg = BaseConfig();
  cfg.SecurityHandlers = {std::make_shared<ServerAuthVNC>(c.configured)};
  Pair p = MakePair();
  auto done = Attach(p.server, &cfg);
  p.viewer->Send(B("RFB 003.008\n"));
  p.viewer->Read(12);
  EXPECT_EQ(p.viewer->Read(2), (Bytes{1, 2}));
  p.viewer->Send({2});
  Bytes challenge = p.viewer->Read(16);
  ASSERT_EQ(challenge.size(), 16u);
  auto resp = VncAuthResponse(c.given, std::span<const uint8_t, 16>(challenge.data(), 16));
  p.viewer->Send(Bytes(resp.begin(), resp.end()));
  if (c.accepted) {
    EXPECT_EQ(p.viewer->Read(4), (Bytes{0, 0, 0, 0}));
    p.viewer->CloseWrite();
    EXPECT_FALSE(done.get().ok());  // ClientInit never came
  } else {
    Bytes want = {0, 0, 0, 1, 0, 0, 0, 22};
    for (char ch : std::string("Authentication Failure")) want.push_back(ch);
    EXPECT_EQ(p.viewer->ReadToEnd(), want);
    EXPECT_EQ(done.get().message(), "Authentication failed");
  }
}

INSTANTIATE_TEST_SUITE_P(Passwords, VncAuthTest,
                         ::testing::Values(AuthCase{"secret", "secret", true},
                                           AuthCase{"secret", "Secret", false},
                                           AuthCase{"longpassword", "longpass", true},
                                           AuthCase{"longpassword", "longpasX", false},
                                           AuthCase{"abc", std::string("abc\0\0\0\0\0", 8), true},
                                           AuthCase{"abc", "abcd", false}),
                         [](const ::testing::TestParamInfo<AuthCase>& info) {
                           return "Case" + std::to_string(info.index) +
                                  (info.param.accepted ? "Accepted" : "Refused");
                         });

// The security exchange in the form of each protocol version, byte for byte,
// against a viewer that sends exactly what that version's viewers send: 3.3
// gets the server's pick as a 32-bit type; 3.7 chooses from the list; before
// 3.8 None is followed by nothing and a failure carries no reason.
TEST(SecurityTest, FormOfEachVersion) {
  // A 32-bit number, then a reason with its 32-bit length.
  auto with_reason = [](uint8_t code, std::string_view reason) {
    Bytes b = {0, 0, 0, code, 0, 0, 0, static_cast<uint8_t>(reason.size())};
    b.insert(b.end(), reason.begin(), reason.end());
    return b;
  };
  const Bytes fail30 = with_reason(1, "Authentication Failure");
  const Bytes ok = {0, 0, 0, 0}, fail4 = {0, 0, 0, 1}, none;
  using Handlers = std::vector<std::shared_ptr<SecurityHandler>>;
  const Handlers kNone = {std::make_shared<ServerAuthNone>()};
  const Handlers kVnc = {std::make_shared<ServerAuthVNC>("pw")};
  const Handlers kNoneAndVnc = {kNone[0], kVnc[0]};
  const Handlers kEmpty;
  struct Case {
    std::string version;
    Handlers types;
    std::string answer;  // the password the viewer answers with
    Bytes offer;         // what the server sends first
    int choice;          // the viewer's pick, -1 for none
    Bytes result;        // what follows the choice (and any response)
    std::string error;   // empty: the handshake goes on to ServerInit
  } cases[] = {
      {"RFB 003.003\n", kNone, "", {0, 0, 0, 1}, -1, none, ""},
      {"RFB 003.005\n", kNone, "", {0, 0, 0, 1}, -1, none, ""},
      {"RFB 003.003\n", kVnc, "pw", {0, 0, 0, 2}, -1, ok, ""},
      {"RFB 003.003\n", kVnc, "px", {0, 0, 0, 2}, -1, fail4, "Authentication failed"},
      {"RFB 003.003\n", kNoneAndVnc, "pw", {0, 0, 0, 2}, -1, ok, ""},
      {"RFB 003.003\n",
       kEmpty,
       "",
       {},
       -1,
       with_reason(0, "no security type available"),
       "no security type available"},
      {"RFB 003.007\n", kNone, "", {1, 1}, 1, none, ""},
      {"RFB 003.007\n", kVnc, "pw", {1, 2}, 2, ok, ""},
      {"RFB 003.007\n", kVnc, "px", {1, 2}, 2, fail4, "Authentication failed"},
      {"RFB 003.007\n", kNoneAndVnc, "", {2, 1, 2}, 1, none, ""},
      {"RFB 003.008\n", kNone, "", {1, 1}, 1, ok, ""},
      {"RFB 003.008\n", kVnc, "pw", {1, 2}, 2, ok, ""},
      {"RFB 003.008\n", kVnc, "px", {1, 2}, 2, fail30, "Authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(&c - cases));
    ServerConfig cfg = BaseConfig();
    cfg.SecurityHandlers = c.types;
    Pair p = MakePair();
    auto done = Attach(p.server, &cfg);
    EXPECT_EQ(p.viewer->Read(12), B("RFB 003.008\n"));
    p.viewer->Send(B(c.version));
    EXPECT_EQ(p.viewer->Read(c.offer.size()), c.offer);
    if (c.choice >= 0) p.viewer->Send({static_cast<uint8_t>(c.choice)});
    const bool vnc_chosen = c.choice == 2 || (c.choice < 0 && c.offer == Bytes{0, 0, 0, 2});
    if (vnc_chosen) {
      Bytes challenge = p.viewer->Read(16);
      ASSERT_EQ(challenge.size(), 16u);
      auto resp = VncAuthResponse(c.answer, std::span<const uint8_t, 16>(challenge.data(), 16));
      p.viewer->Send(Bytes(resp.begin(), resp.end()));
    }
    if (!c.error.empty()) {
      EXPECT_EQ(p.viewer->ReadToEnd(), c.result);
      EXPECT_EQ(done.get().message(), c.error);
      continue;
    }
    // ClientInit; the ServerInit must come right after the result.
    p.viewer->Send({1});
    Bytes want = c.result;
    want.insert(want.end(), {0x04, 0x00, 0x03, 0x00});
    auto wire = cfg.PixelFormat.Wire();
    want.insert(want.end(), wire.begin(), wire.end());
    want.insert(want.end(), {0, 0, 0, 8});
    for (char ch : std::string("workDesk")) want.push_back(ch);
    EXPECT_EQ(p.viewer->Read(want.size()), want);
    p.viewer->CloseWrite();
    EXPECT_TRUE(done.get().ok());
    EXPECT_EQ(p.viewer->ReadToEnd(), Bytes{});
  }
}

TEST(SecurityTest, ChallengesDiffer) {
  ServerConfig cfg = BaseConfig();
  cfg.SecurityHandlers = {std::make_shared<ServerAuthVNC>("pw")};
  Bytes seen[2];
  for (auto& ch : seen) {
    Pair p = MakePair();
    auto done = Attach(p.server, &cfg);
    p.viewer->Send(B("RFB 003.008\n"));
    p.viewer->Send({2});
    p.viewer->Read(14);
    ch = p.viewer->Read(16);
    p.viewer->CloseWrite();
    EXPECT_FALSE(done.get().ok());
  }
  EXPECT_NE(seen[0], seen[1]);
}

TEST(SecurityTest, TypeNotOfferedIsRefusedSilently) {
  ServerConfig cfg = BaseConfig();
  cfg.SecurityHandlers = {std::make_shared<ServerAuthVNC>("pw")};
  Pair p = MakePair();
  auto done = Attach(p.server, &cfg);
  p.viewer->Send(B("RFB 003.008\n"));
  p.viewer->Send({1});
  EXPECT_EQ(done.get().message(), "server type 1 not implemented");
  EXPECT_EQ(p.viewer->ReadToEnd().size(), 12u + 2u);
}

TEST(SecurityTest, KeyBytesAreBitReversed) {
  const std::pair<uint8_t, uint8_t> cases[] = {{0x00, 0x00}, {0x01, 0x80}, {0x80, 0x01},
                                               {0x02, 0x40}, {0xf0, 0x0f}, {0x61, 0x86}};
  for (auto [in, out] : cases) EXPECT_EQ(fixDesKeyByte(in), out) << int{in};
  auto key = fixDesKey("abc");
  EXPECT_EQ(key, (std::array<uint8_t, 8>{0x86, 0x46, 0xc6, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fixDesKey("123456789"), fixDesKey("12345678"));
}

TEST(SetUint32Test, WritesOnlyWhenItFits) {
  Bytes buf(6, 0xee);
  SetUint32(buf, 1, 0x01020304);
  EXPECT_EQ(buf, (Bytes{0xee, 1, 2, 3, 4, 0xee}));
  SetUint32(buf, 3, 0);
  SetUint32(buf, 100, 0);
  EXPECT_EQ(buf, (Bytes{0xee, 1, 2, 3, 4, 0xee}));
  SetUint32(buf, 2, 0);
  EXPECT_EQ(buf, (Bytes{0xee, 1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace glimra
