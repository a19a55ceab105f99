// The channels inside a real VeltoServer process: a node and the web
// application talk to it over loopback, the test gate records what reaches
// the web application, a private cluster serves the start-up step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/base64.h"
#include "lib/tcp_test_peer.h"
#include "lib/testing/server_fixture.h"
#include "lib/testing/test_util.h"
#include "server/channels/node_channel.h"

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
  const std::string relayed =
      "args: message receive " + base::Base64Encode(reg) + "\npayload=" + reg;
  ASSERT_TRUE(WaitUntil([&] { return gate().find(relayed) != std::string::npos; })) << gate();
  EXPECT_TRUE(server.WaitLog("] Установка ID на порт = N1\n")) << log();

  TestPeer web(command_port);
  EXPECT_EQ(web.ReadLine(), "all_ok\n");
  const std::string job = "{\"Address\":\"N1\",\"Message\":{\"job\":{\"id\":\"1\"}}}\n";
  ASSERT_TRUE(
      web.Write(job + "{\"RunJobHostSSH\":1,\"port\":22,\"token\":\"t\",\"id\":4,\"ip\":\"h\"}\n"));
  EXPECT_EQ(web.ReadLine(), "all_ok\n");
  EXPECT_EQ(web.ReadLine(), "all_ok\n");
  EXPECT_EQ(node.ReadLine(), job);
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile(www + "/www/veltos/var/log/host_ssh_4_22_t.log") == "gate: host ssh 22 t 4 h\n";
  }));

  node.Close();
  EXPECT_TRUE(WaitUntil([&] {
    return gate().find(
               "payload={\"Address\":\"N1\",\"Message\":{\"Action\":\"disconnect\"}}<END>") !=
           std::string::npos;
  }));
  EXPECT_TRUE(server.WaitLog("] VeltoServer 127.0.0.1:")) << log();
  EXPECT_NE(server.Stdout().find("[0x"), std::string::npos) << "node list on stdout";
}

// Links that all close at once with the server short of descriptors: gates
// wait for their turn or start again later, and no notice is lost.
TEST(ChannelsProcessTest, MassDisconnectWithFewDescriptorsReachesTheGate) {
  if (!testing_util::PgCluster::Available()) GTEST_SKIP() << "needs root and PostgreSQL";
#ifdef VELTO_SANITIZED
  constexpr int kLinks = 500;  // a sanitized server is several times slower
#else
  constexpr int kLinks = 2000;
#endif
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < kLinks + 200) GTEST_SKIP() << "descriptor limit too low for the test itself";
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  testing_util::ServerFixture server;
  // A gate of one process per call (the recording gate starts three),
  // writing the payload as it came: one base64 line per call.
  testing_util::WriteFile(server.File("gate.sh"),
                          "#!/bin/sh\necho \"$3\" >>\"$VELTO_TEST_GATE_LOG\"\n", 0755);
  testing_util::ServerFixture::Options options;
  options.gate = server.File("gate.sh");
  ASSERT_TRUE(server.Prepare(options)) << server.error();
  ASSERT_TRUE(server.StartServer()) << server.error();
  // Room for the links and a few dozen more, far fewer than one gate per
  // link; set after the start, where the server raises its own limit.
  const rlimit few{kLinks + 120, kLinks + 120};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &few, nullptr), 0);

  std::vector<std::unique_ptr<TestPeer>> links;
  std::set<std::string> registrations, notices;
  for (int i = 0; i < kLinks; ++i) {
    const std::string id = "M" + std::to_string(i);
    const std::string line = "{\"Address\":\"" + id + "\",\"Message\":{\"Action\":\"register\"}}\n";
    registrations.insert(base::Base64Encode(line));
    notices.insert(base::Base64Encode(server::DisconnectNotice(id)));
    links.push_back(std::make_unique<TestPeer>(server.node_port()));
    ASSERT_TRUE(links.back()->valid());
    ASSERT_TRUE(links.back()->Write(line));
  }
  // How many of `want` the gate has seen.
  auto seen = [&](const std::set<std::string>& want) {
    std::istringstream record(server.GateRecord());
    size_t n = 0;
    for (std::string l; std::getline(record, l);) n += want.count(l);
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return seen(registrations) == kLinks; }, 50s)) << seen(registrations);
  links.clear();
  EXPECT_TRUE(WaitUntil([&] { return seen(notices) == kLinks; }, 50s))
      << seen(notices) << " notices";
  EXPECT_EQ(server.Log().find("PHP Error"), std::string::npos);
}

// A stop in the middle of a stream of registrations, with a gate that marks
// its host online half a second after it was called: the calls under way
// end before every host goes offline, and no call starts after that.
TEST(ChannelsProcessTest, StopDuringRegistrationsLeavesNoHostOnline) {
  if (!testing_util::PgCluster::Available()) GTEST_SKIP() << "needs root and PostgreSQL";
  testing_util::ServerFixture server;
  ASSERT_TRUE(server.Prepare()) << server.error();
  const std::string gate = testing_util::SourcePath("server/testdata/online_gate.sh");
  server.WriteConfig(
      {.gate = gate,
       .extra_env = "VELTO_ONLINE_GATE_PGPORT=" + std::to_string(server.pg().port())});
  server.pg().Psql("INSERT INTO host (is_online) VALUES (true), (true), (false)");
  ASSERT_TRUE(server.StartServer()) << server.error();
  auto online = [&] {
    std::string n = server.pg().Psql("SELECT count(*) FROM host WHERE is_online");
    while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
    return n;
  };

  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread registrations([&] {
    std::vector<std::unique_ptr<TestPeer>> nodes;
    for (int i = 0; !done; ++i) {
      auto node = std::make_unique<TestPeer>(server.node_port());
      if (node->valid() && node->Write("{\"Address\":\"N" + std::to_string(i) +
                                       "\",\"Message\":{\"Action\":\"register\"}}\n")) {
        ++sent;
      }
      nodes.push_back(std::move(node));
      std::this_thread::sleep_for(20ms);
    }
  });
  // Calls are under way, some of them from well before the stop.
  ASSERT_TRUE(WaitUntil([&] { return sent >= 20; }, 10s));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(40s), 1);
  done = true;
  registrations.join();
  // A call still running after the exit would mark its host online within
  // its half second.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(online(), "0") << server.Log();
  EXPECT_GT(server.Payloads().size(), 0u);
}

}  // namespace
