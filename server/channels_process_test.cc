// The channels inside a real VeltoServer process: a node and the web
// application talk to it over loopback, the test gate records what reaches
// the web application, a private cluster serves the start-up step.
#include <gtest/gtest.h>

#include <string>

#include "lib/base/base64.h"
#include "lib/tcp_test_peer.h"
#include "lib/testing/server_fixture.h"
#include "lib/testing/test_util.h"

namespace {

using namespace std::chrono_literals;
using lib::TestPeer;
using testing_util::ReadFile;
using testing_util::WaitUntil;

TEST(ChannelsProcessTest, NodeAndWebApplicationMeetThroughTheServer) {
  if (!testing_util::PgCluster::Available()) GTEST_SKIP() << "needs root and PostgreSQL";
  testing_util::ServerFixture server;
  ASSERT_TRUE(server.Prepare()) << server.error();
  ASSERT_TRUE(server.StartServer()) << server.error();
  const std::string www = server.www();
  const int node_port = server.node_port(), command_port = server.command_port();
  auto gate = [&] { return server.GateRecord(); };
  auto log = [&] { return server.Log(); };

  TestPeer node(node_port);
  const std::string reg = "{\"Address\":\"N1\",\"Message\":{\"Action\":\"register\"}}\n";
  ASSERT_TRUE(node.Write(reg));
  const std::string relayed = "args: message receive " + base::Base64Encode(reg) + "\npayload=" + reg;
  ASSERT_TRUE(WaitUntil([&] { return gate().find(relayed) != std::string::npos; })) << gate();
  EXPECT_NE(log().find("] Установка ID на порт = N1\n"), std::string::npos);

  TestPeer web(command_port);
  EXPECT_EQ(web.ReadLine(), "all_ok\n");
  const std::string job = "{\"Address\":\"N1\",\"Message\":{\"job\":{\"id\":\"1\"}}}\n";
  ASSERT_TRUE(web.Write(job + "{\"RunJobHostSSH\":1,\"port\":22,\"token\":\"t\",\"id\":4,\"ip\":\"h\"}\n"));
  EXPECT_EQ(web.ReadLine(), "all_ok\n");
  EXPECT_EQ(web.ReadLine(), "all_ok\n");
  EXPECT_EQ(node.ReadLine(), job);
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile(www + "/www/veltos/var/log/host_ssh_4_22_t.log") == "gate: host ssh 22 t 4 h\n";
  }));

  node.Close();
  EXPECT_TRUE(WaitUntil([&] {
    return gate().find("payload={\"Address\":\"N1\",\"Message\":{\"Action\":\"disconnect\"}}<END>") !=
           std::string::npos;
  }));
  EXPECT_NE(log().find("] VeltoServer 127.0.0.1:"), std::string::npos);
  EXPECT_NE(server.Stdout().find("[0x"), std::string::npos) << "node list on stdout";
}

}  // namespace
