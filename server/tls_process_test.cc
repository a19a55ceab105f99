// A real VeltoServer with TLS required on the node channel and its command
// channel on a Unix socket: certified nodes, plaintext and impostors, and
// the settings that must stop the server at start.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "lib/log.h"
#include "lib/tcp_client.h"
#include "lib/tcp_test_peer.h"
#include "lib/testing/server_fixture.h"
#include "lib/testing/test_pki.h"
#include "lib/testing/test_util.h"
#include "lib/tls_context.h"

namespace {

using namespace std::chrono_literals;
using lib::TestPeer;
using testing_util::TestPki;
using testing_util::WaitUntil;

std::string TlsIni(const TestPki& pki, const std::string& mode = "require") {
  return "VeltoTLS=" + mode + "\nVeltoTLSCert=" + pki.server_cert() +
         "\nVeltoTLSKey=" + pki.server_key() + "\nVeltoTLSCA=" + pki.ca() +
         "\nVeltoTLSCRL=" + pki.crl() + "\n";
}

// A node link as VeltoNode makes it, with the certificate of `id`.
struct CertifiedNode {
  CertifiedNode(const TestPki& pki, const std::string& id, int port) {
    auto ctx = lib::TlsContext::Load(lib::TlsContext::Side::kClient,
                                     {pki.node_cert(id), pki.node_key(id), pki.ca(), ""});
    EXPECT_TRUE(ctx.ok()) << ctx.status().message();
    client.Init("127.0.0.1:" + std::to_string(port), 5);
    if (ctx.ok()) client.SetTls(*ctx, "127.0.0.1");
    client.OnNewMessage([this](lib::TCPClient&, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      received += line;
    });
    client.OnTCPClientConnectionClosed(
        [](lib::TCPClient& c, const base::Status&) { c.SetOnline(false); });
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }
  std::mutex mu;
  std::string received;
  lib::TCPClient client;
};

TEST(TlsProcessTest, CertifiedNodesOnlyAndTheirIdentityReachesTheGate) {
  if (!testing_util::PgCluster::Available()) GTEST_SKIP() << "needs root and PostgreSQL";
  TestPki pki;
  ASSERT_TRUE(pki.ok() && pki.Issue("N1")) << pki.error();
  testing_util::ServerFixture server;
  const std::string socket = server.File("command.sock");
  group* daemon_group = getgrnam("daemon");
  ASSERT_NE(daemon_group, nullptr);
  ASSERT_TRUE(server.Prepare({.extra_ini = TlsIni(pki) + "VeltoCommandGroup=daemon\n",
                              .command_listen = "unix:" + socket}))
      << server.error();
  ASSERT_TRUE(server.StartServer()) << server.error();

  struct stat st {};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, daemon_group->gr_gid);

  // Plaintext is cut before the gate sees anything of it.
  TestPeer plain(server.node_port());
  ASSERT_TRUE(plain.Write("{\"Address\":\"N1\",\"Message\":{\"Action\":\"plain\"}}\n"));
  EXPECT_TRUE(plain.WaitClosed());

  CertifiedNode node(pki, "N1", server.node_port());
  ASSERT_TRUE(node.client.Connect().ok());
  const std::string reg = "{\"Address\":\"N1\",\"Message\":{\"Action\":\"register\"}}\n";
  ASSERT_TRUE(node.client.Send(reg.substr(0, reg.size() - 1)).ok());
  ASSERT_TRUE(server.WaitPayload("\"register\"")) << server.GateRecord();
  EXPECT_NE(server.GateRecord().find("payload=" + reg + "<END>\npeer=N1\n"), std::string::npos)
      << server.GateRecord();

  // A line in another node's name goes nowhere.
  ASSERT_TRUE(node.client.Send("{\"Address\":\"N2\",\"Message\":{\"Action\":\"getjob\"}}").ok());
  ASSERT_TRUE(server.WaitLog("line for \"N2\" refused")) << server.Log();

  // The web application routes to the certified node through the socket.
  TestPeer web(socket);
  ASSERT_TRUE(web.valid());
  EXPECT_EQ(web.ReadLine(), "all_ok\n");
  const std::string job = "{\"Address\":\"N1\",\"Message\":{\"job\":{\"id\":\"7\"}}}\n";
  ASSERT_TRUE(web.Write(job));
  EXPECT_EQ(web.ReadLine(), "all_ok\n");
  ASSERT_TRUE(WaitUntil([&] { return node.Received() == job; })) << node.Received();

  // A frame that claims to be another node ends the connection.
  ASSERT_TRUE(node.client
                  .Send("{\"Address\":\"N1\",\"Frame\":{\"Address\":\"N2\",\"IsNode\":true,"
                        "\"Message\":{\"Action\":\"register\"}}}")
                  .ok());
  EXPECT_TRUE(WaitUntil([&] { return !node.client.IsOnline(); }));
  EXPECT_TRUE(server.WaitLog("identifies as \"N2\"")) << server.Log();
  std::string log = server.Log();
  EXPECT_NE(log.find("plaintext connection from 127.0.0.1:"), std::string::npos) << log;
  for (const std::string& p : server.Payloads()) {
    // Nothing of the plaintext peer, not even a disconnect notice.
    EXPECT_EQ(p.find("plain"), std::string::npos) << p;
    EXPECT_EQ(p.find("\"Address\":\"\""), std::string::npos) << p;
    EXPECT_EQ(p.find("N2"), std::string::npos) << p;
  }

  server.Signal(SIGTERM);
  EXPECT_GE(server.Wait(10s), 0);
  EXPECT_NE(access(socket.c_str(), F_OK), 0) << "the socket file outlived the server";
}

TEST(TlsProcessTest, AllowServesBothAndRoutesToTheCertifiedConnectionFirst) {
  if (!testing_util::PgCluster::Available()) GTEST_SKIP() << "needs root and PostgreSQL";
  TestPki pki;
  ASSERT_TRUE(pki.ok() && pki.Issue("N1")) << pki.error();
  testing_util::ServerFixture server;
  ASSERT_TRUE(server.Prepare({.extra_ini = TlsIni(pki, "allow")})) << server.error();
  ASSERT_TRUE(server.StartServer()) << server.error();

  // The plaintext claim to N1 comes first and would win on its own.
  TestPeer plain(server.node_port());
  ASSERT_TRUE(plain.Write("{\"Address\":\"N1\",\"Message\":{\"Action\":\"plain\"}}\n"));
  ASSERT_TRUE(server.WaitPayload("\"plain\"")) << server.GateRecord();
  CertifiedNode node(pki, "N1", server.node_port());
  ASSERT_TRUE(node.client.Connect().ok());
  ASSERT_TRUE(node.client.Send("{\"Address\":\"N1\",\"Message\":{\"Action\":\"certified\"}}").ok());
  ASSERT_TRUE(server.WaitPayload("\"certified\"")) << server.GateRecord();
  // Only the certified line carries the identity.
  const std::string gate = server.GateRecord();
  EXPECT_EQ(testing_util::Count(gate, "peer=N1\n"), 1u) << gate;

  TestPeer web(server.command_port());
  EXPECT_EQ(web.ReadLine(), "all_ok\n");
  const std::string job = "{\"Address\":\"N1\",\"Message\":{\"job\":{\"id\":\"9\"}}}\n";
  ASSERT_TRUE(web.Write(job));
  EXPECT_EQ(web.ReadLine(), "all_ok\n");
  ASSERT_TRUE(WaitUntil([&] { return node.Received() == job; })) << node.Received();
  EXPECT_EQ(plain.ReadLine(500ms), std::nullopt);
  EXPECT_TRUE(server.WaitLog("(TLS allowed, not required)")) << server.Log();
}

TEST(TlsProcessTest, BadSettingsStopTheServerWithTheirName) {
  if (!testing_util::PgCluster::Available()) GTEST_SKIP() << "needs root and PostgreSQL";
  TestPki pki, other;
  ASSERT_TRUE(pki.ok() && other.ok()) << pki.error() << other.error();
  testing_util::ServerFixture server;
  ASSERT_TRUE(server.Prepare()) << server.error();
  struct Case {
    std::string ini;
    std::string fatal;
  } cases[] = {
      {"VeltoTLS=on\n", "VeltoTLS: unknown value \"on\""},
      {TlsIni(pki) + "VeltoTLSCA=" + server.File("missing.pem") + "\n", "VeltoTLSCA: cannot read"},
      {TlsIni(pki, "allow") + "VeltoTLSKey=" + other.server_key() + "\n",
       "VeltoTLSKey: key " + other.server_key() + " does not belong"},
      {"VeltoTLS=require\n", "VeltoTLSCert: not set"},
      {"VeltoCommandGroup=no-such-group-here\n", "VeltoCommandGroup: no group named"},
  };
  for (const Case& c : cases) {
    server.WriteConfig({.extra_ini = c.ini});
    EXPECT_EQ(server.RunToExit(20s), 1) << c.ini;
    EXPECT_NE(server.Log().find(c.fatal), std::string::npos) << c.ini << server.Log();
  }
}

}  // namespace
