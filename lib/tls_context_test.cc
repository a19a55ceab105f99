#include "lib/tls_context.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "lib/tcp_client.h"
#include "lib/tcp_server.h"
#include "lib/tcp_test_peer.h"
#include "lib/testing/test_pki.h"
#include "lib/testing/test_util.h"

namespace lib {
namespace {

using namespace std::chrono_literals;
using testing_util::TestPki;
using testing_util::WaitUntil;

std::shared_ptr<TlsContext> ServerContext(const TestPki& pki, bool with_crl = false) {
  auto ctx = TlsContext::Load(TlsContext::Side::kServer, {pki.server_cert(), pki.server_key(),
                                                          pki.ca(), with_crl ? pki.crl() : ""});
  EXPECT_TRUE(ctx.ok()) << ctx.status().message();
  return ctx.ok() ? *ctx : nullptr;
}

std::shared_ptr<TlsContext> NodeContext(const TestPki& pki, const std::string& id,
                                        const std::string& ca = "") {
  auto ctx = TlsContext::Load(TlsContext::Side::kClient, {pki.node_cert(id), pki.node_key(id),
                                                          ca.empty() ? pki.ca() : ca, ""});
  EXPECT_TRUE(ctx.ok()) << ctx.status().message();
  return ctx.ok() ? *ctx : nullptr;
}

// A listener in a TLS mode that records, per line, who sent it.
class TlsListener {
 public:
  TlsListener(TlsMode mode, std::shared_ptr<TlsContext> ctx,
              std::chrono::milliseconds deadline = 10s)
      : server_("127.0.0.1:0") {
    server_.SetTls(mode, std::move(ctx));
    server_.OnNewTCPClientInfo([this, deadline](const ClientPtr& c) {
      c->Conn().SetReadDeadlineIn(deadline);
      // Too early: TLS or plaintext is not settled yet, so nothing may go
      // out (the tests' exact expectations of what peers receive catch it).
      EXPECT_FALSE(c->Send("too early\n").ok());
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(c);
    });
    server_.OnNewMessage([this](const ClientPtr& c, const std::string& line) {
      c->Send("echo " + line).IgnoreError();  // the client checks what arrives
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back((c->Conn().Authenticated() ? c->Conn().PeerIdentity() : "-") + " " + line);
    });
    server_.OnTCPClientInfoConnectionClosed([this](const ClientPtr&, const base::Status& err) {
      std::lock_guard<std::mutex> lock(mu_);
      closes_.push_back(err.message());
    });
    server_.Start();
    EXPECT_TRUE(server_.Bind().ok());
    loop_ = std::thread([this] { EXPECT_TRUE(server_.Listen().ok()); });
  }
  // Connection threads call back into this object: end them all first.
  ~TlsListener() {
    server_.Stop();
    loop_.join();
    std::vector<ClientPtr> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns = conns_;
    }
    for (const ClientPtr& c : conns) c->Close().IgnoreError();  // may be closed already
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return closes_.size() == conns_.size();
    }));
  }
  int port() const { return server_.Port(); }
  std::string address() const { return fmt::format("127.0.0.1:{}", port()); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<std::string> closes() {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }

 private:
  TCPServer server_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<ClientPtr> conns_;
  std::vector<std::string> lines_;
  std::vector<std::string> closes_;
};

// A node-side client that collects the lines it receives.
struct Node {
  Node(const std::string& address, std::shared_ptr<TlsContext> ctx,
       const std::string& server_name = "127.0.0.1") {
    client.Init(address, 5);
    if (ctx) client.SetTls(std::move(ctx), server_name);
    client.OnNewMessage([this](TCPClient&, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      received += line;
    });
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }
  std::mutex mu;
  std::string received;
  TCPClient client;
};

class TlsTest : public testing::Test {
 protected:
  void SetUp() override {
    LogInit(kLogTimeFormat, log_path_, false);
    ASSERT_TRUE(pki_.ok()) << pki_.error();
    ASSERT_TRUE(pki_.Issue("node-a")) << pki_.error();
  }
  std::string Log() { return testing_util::ReadFile(log_path_); }

  testing_util::TempDir dir_;
  std::string log_path_ = dir_.File("tls.log");
  TestPki pki_;
};

TEST_F(TlsTest, BadFilesNameTheirSetting) {
  TestPki other;
  ASSERT_TRUE(other.ok()) << other.error();
  const std::string missing = dir_.File("missing.pem");
  testing_util::WriteFile(dir_.File("garbage.pem"), "not a pem file\n");
  struct Case {
    TlsFiles files;
    std::string_view setting;
  } cases[] = {
      {{"", pki_.server_key(), pki_.ca(), ""}, kTlsCertSetting},
      {{missing, pki_.server_key(), pki_.ca(), ""}, kTlsCertSetting},
      {{pki_.server_cert(), missing, pki_.ca(), ""}, kTlsKeySetting},
      {{pki_.server_cert(), other.server_key(), pki_.ca(), ""}, kTlsKeySetting},
      {{pki_.server_cert(), pki_.server_key(), missing, ""}, kTlsCaSetting},
      {{pki_.server_cert(), pki_.server_key(), pki_.ca(), missing}, kTlsCrlSetting},
      {{pki_.server_cert(), pki_.server_key(), pki_.ca(), dir_.File("garbage.pem")},
       kTlsCrlSetting},
  };
  for (const Case& c : cases) {
    auto ctx = TlsContext::Load(TlsContext::Side::kServer, c.files);
    ASSERT_FALSE(ctx.ok()) << c.setting;
    EXPECT_EQ(ctx.status().message().rfind(std::string(c.setting) + ":", 0), 0u)
        << ctx.status().message();
  }
  EXPECT_TRUE(ParseTlsMode("require").ok());
  auto bad = ParseTlsMode("on");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("VeltoTLS"), std::string::npos);
}

TEST_F(TlsTest, AllowServesBothKindsOnOnePortAndNamesTheCertificate) {
  TlsListener server(TlsMode::kAllow, ServerContext(pki_));
  Node node(server.address(), NodeContext(pki_, "node-a"));
  ASSERT_TRUE(node.client.Connect().ok());
  TestPeer plain(server.port());
  ASSERT_TRUE(plain.Write("plain line\n"));
  ASSERT_TRUE(node.client.Send("tls line").ok());
  EXPECT_EQ(plain.ReadLine(), "echo plain line\n");
  ASSERT_TRUE(WaitUntil([&] { return node.Received() == "echo tls line\n"; })) << node.Received();
  auto lines = server.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"- plain line\n", "node-a tls line\n"}));
}

TEST_F(TlsTest, RequireClosesPlaintextBeforeAnyLine) {
  TlsListener server(TlsMode::kRequire, ServerContext(pki_));
  TestPeer plain(server.port());
  ASSERT_TRUE(plain.Write("{\"Address\":\"x\"}\n"));
  EXPECT_TRUE(plain.WaitClosed());
  Node node(server.address(), NodeContext(pki_, "node-a"));
  ASSERT_TRUE(node.client.Connect().ok());
  ASSERT_TRUE(node.client.Send("after").ok());
  ASSERT_TRUE(WaitUntil([&] { return server.lines().size() == 1; }));
  EXPECT_EQ(server.lines()[0], "node-a after\n");
  EXPECT_NE(Log().find("plaintext connection from 127.0.0.1:"), std::string::npos) << Log();
}

// The bytes between node and server, recorded by a relay in the middle.
class Relay {
 public:
  explicit Relay(int target_port) : server_("127.0.0.1:0") {
    server_.Start();
    EXPECT_TRUE(server_.Bind().ok());
    // The relay reads raw bytes, so it takes the socket off the transport
    // at accept and copies it by hand.
    server_.OnNewTCPClientInfo([this, target_port](const ClientPtr& c) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        conn_ = c;
      }
      TestPeer upstream(target_port);
      int a = c->Conn().fd(), b = upstream.fd();
      char buf[4096];
      while (true) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(p, 2, 10000) <= 0) break;
        int from = (p[0].revents != 0) ? a : b, to = from == a ? b : a;
        ssize_t n = recv(from, buf, sizeof buf, 0);
        if (n <= 0 || send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        std::lock_guard<std::mutex> lock(mu_);
        bytes_.append(buf, static_cast<size_t>(n));
      }
      c->Close().IgnoreError();  // the relay's end, whoever closed first
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    });
    loop_ = std::thread([this] { EXPECT_TRUE(server_.Listen().ok()); });
  }
  // The copying thread uses this object: end it first.
  ~Relay() {
    server_.Stop();
    loop_.join();
    ClientPtr conn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conn = conn_;
    }
    if (conn == nullptr) return;
    conn->Close().IgnoreError();  // may be closed already
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return done_;
    }));
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", server_.Port()); }
  std::string bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

 private:
  TCPServer server_;
  std::thread loop_;
  std::mutex mu_;
  ClientPtr conn_;
  bool done_ = false;
  std::string bytes_;
};

TEST_F(TlsTest, NoPlaintextCrossesTheWire) {
  TlsListener server(TlsMode::kRequire, ServerContext(pki_));
  Relay relay(server.port());
  Node node(relay.address(), NodeContext(pki_, "node-a"));
  ASSERT_TRUE(node.client.Connect().ok());
  ASSERT_TRUE(node.client.Send("secret-root-password-hash").ok());
  ASSERT_TRUE(WaitUntil([&] { return node.Received() == "echo secret-root-password-hash\n"; }));
  std::string wire = relay.bytes();
  EXPECT_GT(wire.size(), 500u);
  EXPECT_EQ(wire.find("secret-root"), std::string::npos);
}

TEST_F(TlsTest, ServerRefusesNodesItCannotTrust) {
  TestPki foreign;
  ASSERT_TRUE(foreign.ok() && foreign.Issue("node-f")) << foreign.error();
  ASSERT_TRUE(pki_.IssueExpired("node-old")) << pki_.error();
  ASSERT_TRUE(pki_.Issue("node-r") && pki_.Revoke("node-r")) << pki_.error();
  TlsListener server(TlsMode::kRequire, ServerContext(pki_, /*with_crl=*/true));
  struct Case {
    std::string name;
    std::shared_ptr<TlsContext> ctx;
    std::string reason;
  } cases[] = {
      {"other authority", NodeContext(foreign, "node-f", pki_.ca()), "unable to get local issuer"},
      {"expired", NodeContext(pki_, "node-old"), "certificate has expired"},
      {"revoked", NodeContext(pki_, "node-r"), "certificate revoked"},
  };
  for (Case& c : cases) {
    Node node(server.address(), c.ctx);
    // In TLS 1.3 the client's handshake ends before the server has judged
    // its certificate; the server's refusal arrives as the connection's end.
    if (node.client.Connect().ok()) node.client.Send("let me in").IgnoreError();  // refused
    EXPECT_TRUE(WaitUntil([&] { return Log().find(c.reason) != std::string::npos; }))
        << c.name << "\n"
        << Log();
  }
  // The trusted node still gets through the same listener.
  Node good(server.address(), NodeContext(pki_, "node-a"));
  ASSERT_TRUE(good.client.Connect().ok());
  ASSERT_TRUE(good.client.Send("hello").ok());
  ASSERT_TRUE(WaitUntil([&] { return !server.lines().empty(); }));
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"node-a hello\n"}));
}

// A revocation list the server cannot use refuses every node, even one
// whose certificate is fine.
TEST_F(TlsTest, UnusableRevocationListRefusesEveryNode) {
  TestPki foreign;
  ASSERT_TRUE(foreign.ok()) << foreign.error();
  auto crl_between = [&](const std::string& name, const std::string& from, const std::string& to) {
    std::string path = dir_.File(name);
    std::string out;
    EXPECT_EQ(testing_util::RunShell("VELTO_PKI_SAN=DNS:unused openssl ca -config '" + pki_.dir() +
                                         "/ca.cnf' -gencrl -crl_lastupdate " + from +
                                         " -crl_nextupdate " + to + " -out '" + path + "'",
                                     &out),
              0)
        << out;
    return path;
  };
  struct Case {
    std::string crl;
    std::string reason;
  } cases[] = {
      {crl_between("expired.pem", "20200101000000Z", "20200201000000Z"), "CRL has expired"},
      {crl_between("future.pem", "20990101000000Z", "21000101000000Z"), "CRL is not yet valid"},
      {foreign.crl(), "CRL signature failure"},
  };
  for (const Case& c : cases) {
    auto ctx = TlsContext::Load(TlsContext::Side::kServer,
                                {pki_.server_cert(), pki_.server_key(), pki_.ca(), c.crl});
    ASSERT_TRUE(ctx.ok()) << ctx.status().message();
    TlsListener server(TlsMode::kRequire, *ctx);
    Node node(server.address(), NodeContext(pki_, "node-a"));
    if (node.client.Connect().ok()) node.client.Send("let me in").IgnoreError();  // refused
    EXPECT_TRUE(WaitUntil([&] { return Log().find(c.reason) != std::string::npos; }))
        << c.reason << "\n"
        << Log();
    EXPECT_TRUE(server.lines().empty()) << c.reason;
  }
}

TEST_F(TlsTest, NodeRefusesAServerItCannotTrust) {
  TestPki foreign;
  ASSERT_TRUE(foreign.ok()) << foreign.error();
  TlsListener impostor(TlsMode::kAllow, ServerContext(foreign));
  TlsListener trusted(TlsMode::kAllow, ServerContext(pki_));
  struct Case {
    TlsListener* server;
    std::string name;
    std::string reason;
  } cases[] = {
      {&impostor, "127.0.0.1", "certificate verify failed"},
      {&trusted, "127.0.0.2", "IP address mismatch"},
      {&trusted, "elsewhere.example", "hostname mismatch"},
  };
  for (const Case& c : cases) {
    Node node(c.server->address(), NodeContext(pki_, "node-a"), c.name);
    int connects = 0;
    node.client.OnTCPClientConnect([&](TCPClient&) { ++connects; });
    base::Status st = node.client.Connect();
    ASSERT_FALSE(st.ok()) << c.reason;
    EXPECT_NE(st.message().find(c.reason), std::string::npos) << st.message();
    EXPECT_EQ(connects, 0);
    EXPECT_FALSE(node.client.SendNoWait("job output").ok());
  }
  EXPECT_TRUE(impostor.lines().empty());
  EXPECT_TRUE(trusted.lines().empty());
}

TEST_F(TlsTest, StalledHandshakeIsCutByTheReadDeadlineAlone) {
  TlsListener server(TlsMode::kRequire, ServerContext(pki_), 400ms);
  // A TLS record header and then nothing: the server waits inside the
  // handshake.
  TestPeer staller(server.port());
  ASSERT_TRUE(staller.Write(std::string("\x16\x03\x01\x02\x00\x01", 6)));
  Node node(server.address(), NodeContext(pki_, "node-a"));
  ASSERT_TRUE(node.client.Connect().ok());
  ASSERT_TRUE(node.client.Send("meanwhile").ok());
  ASSERT_TRUE(WaitUntil([&] { return node.Received() == "echo meanwhile\n"; }));
  EXPECT_TRUE(staller.WaitClosed(5s));
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& c : server.closes()) {
      if (c.find(kErrDeadline) != std::string::npos) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace lib
