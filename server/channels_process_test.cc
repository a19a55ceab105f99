// The channels inside a real VeltoServer process: a node and the web
// application talk to it over loopback, the test gate records what reaches
// the web application, a private cluster serves the start-up step.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/base/base64.h"
#include "lib/tcp_test_peer.h"
#include "lib/testing/pg_cluster.h"
#include "lib/testing/test_util.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using lib::TestPeer;
using testing_util::ReadFile;
using testing_util::WaitUntil;
using testing_util::WriteFile;

TEST(ChannelsProcessTest, NodeAndWebApplicationMeetThroughTheServer) {
  if (!testing_util::PgCluster::Available()) GTEST_SKIP() << "needs root and PostgreSQL";
  testing_util::PgCluster pg;
  ASSERT_TRUE(pg.Start()) << pg.error();
  ASSERT_TRUE(pg.CreateUser("velto", "secret")) << pg.error();

  testing_util::TempDir dir;
  const std::string www = dir.File("www");
  std::filesystem::create_directories(www + "/www/veltos/var/config");
  std::filesystem::create_directories(www + "/www/veltos/var/log");
  WriteFile(www + "/www/veltos/var/config/config.ini",
            "[database]\nhost=127.0.0.1:" + std::to_string(pg.port()) +
                "\nname=postgres\nusername=velto\npassword=secret\n");
  const int node_port = testing_util::PickFreePort(), command_port = testing_util::PickFreePort();
  WriteFile(dir.File("VeltoServer.ini"),
            "[application]\nLogFileName=" + dir.File("server.log") +
                "\nVeltoServerListen=127.0.0.1:" + std::to_string(node_port) +
                "\nVeltoCommandListen=127.0.0.1:" + std::to_string(command_port) +
                "\nVeltoGateCmd=" + testing_util::SourcePath("server/testdata/test_gate.sh") + "\n");

  // Runs in `dir` (where it finds its configuration) with the test settings.
  const std::string script = "cd " + dir.path() + " && VELTO_WWW_ROOT=" + www +
                             " VELTO_TEST_GATE_LOG=" + dir.File("gate") + " exec " +
                             testing_util::BinPath("VeltoServer") + " >" + dir.File("stdout") + " 2>&1";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  ASSERT_TRUE(testing_util::WaitForPort(node_port, 20s)) << ReadFile(dir.File("stdout"));
  ASSERT_TRUE(testing_util::WaitForPort(command_port, 20s));
  auto gate = [&] { return ReadFile(dir.File("gate")); };
  auto log = [&] { return ReadFile(dir.File("server.log")); };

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
  EXPECT_NE(ReadFile(dir.File("stdout")).find("[0x"), std::string::npos) << "node list on stdout";
}

}  // namespace
