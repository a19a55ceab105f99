// A gate that hangs or crashes under a running VeltoServer: the stuck
// node's next lines wait behind it and its read deadline ends the link,
// while other nodes and the command channel are served all along.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lib/tcp_test_peer.h"
#include "tests/reliability/server_fixture.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using lib::TestPeer;

std::string NodeLine(const std::string& id, const std::string& action) {
  return "{\"Address\":\"" + id + "\",\"Message\":{\"Action\":\"" + action + "\"}}\n";
}

class GateFaultTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testing_util::PgCluster::Available()) GTEST_SKIP() << "needs root and PostgreSQL";
    ASSERT_TRUE(server_.Start()) << server_.error();
  }
  // A node connection whose registration has reached the gate.
  std::unique_ptr<TestPeer> Register(const std::string& id) {
    auto peer = std::make_unique<TestPeer>(server_.node_port());
    EXPECT_TRUE(peer->Write(NodeLine(id, "register")));
    EXPECT_TRUE(server_.WaitPayload(NodeLine(id, "register"))) << server_.Log();
    return peer;
  }
  ServerFixture server_;
};

TEST_F(GateFaultTest, HangingGateHoldsOnlyItsNodeAndTheDeadlineEndsThatLink) {
  auto stuck = Register("stuck");
  auto other = Register("other");
  TestPeer web(server_.command_port());
  ASSERT_EQ(web.ReadLine(), "all_ok\n");

  const auto hung_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(stuck->Write(NodeLine("stuck", "gate-hang")));
  std::this_thread::sleep_for(1s);  // a separate read, not one batch with the hanging line
  ASSERT_TRUE(stuck->Write(NodeLine("stuck", "behind-hang")));

  // While the gate hangs, the other node is relayed line by line and both
  // nodes still receive what the web application routes to them.
  for (int i = 0; i < 5; ++i) {
    const std::string line = NodeLine("other", "during-" + std::to_string(i));
    ASSERT_TRUE(other->Write(line));
    ASSERT_TRUE(server_.WaitPayload(line, 5s)) << server_.Log();
    ASSERT_TRUE(other->Write("\n"));
  }
  for (const char* id : {"other", "stuck"}) {
    const std::string routed = "{\"Address\":\"" + std::string(id) + "\",\"Message\":{\"n\":1}}\n";
    ASSERT_TRUE(web.Write(routed));
    EXPECT_EQ(web.ReadLine(), "all_ok\n");
    EXPECT_EQ((std::string(id) == "other" ? other : stuck)->ReadLine(), routed) << id;
  }
  const auto payloads = server_.Payloads();
  for (const std::string& p : payloads) {
    EXPECT_EQ(p.find("behind-hang"), std::string::npos) << "relayed before the hanging call ended";
  }

  // The line read after the gate returns is past the 20-second deadline: the
  // link ends and the web application hears of it, after the hung call.
  // The other node keeps its own link alive meanwhile.
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    ASSERT_TRUE(other->Write("\n"));
    closed = stuck->WaitClosed(2s);
  }
  EXPECT_TRUE(closed) << server_.Log();
  EXPECT_GE(std::chrono::steady_clock::now() - hung_at, 20s);
  ASSERT_TRUE(
      server_.WaitPayload("{\"Address\":\"stuck\",\"Message\":{\"Action\":\"disconnect\"}}", 10s))
      << server_.Log();
  const auto after = server_.Payloads();
  size_t hang = after.size(), gone = after.size();
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i].find("gate-hang") != std::string::npos) hang = i;
    if (after[i].find("\"stuck\",\"Message\":{\"Action\":\"disconnect\"") != std::string::npos)
      gone = i;
    EXPECT_EQ(after[i].find("behind-hang"), std::string::npos)
        << "a line read after its deadline was relayed";
  }
  EXPECT_LT(hang, gone);

  // The other node outlived it.
  ASSERT_TRUE(other->Write(NodeLine("other", "after")));
  EXPECT_TRUE(server_.WaitPayload(NodeLine("other", "after"), 5s));
}

TEST_F(GateFaultTest, CrashingGateCostsOneLineAndTheLinkGoesOn) {
  auto node = Register("crashy");
  ASSERT_TRUE(node->Write(NodeLine("crashy", "gate-crash")));
  ASSERT_TRUE(node->Write(NodeLine("crashy", "next")));
  ASSERT_TRUE(server_.WaitPayload(NodeLine("crashy", "next"))) << server_.Log();
  EXPECT_TRUE(server_.WaitLog("PHP Error: ")) << server_.Log();
  for (const std::string& p : server_.Payloads())
    EXPECT_EQ(p.find("gate-crash"), std::string::npos);

  // Crash after crash: the connection and its routing stay.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(node->Write(NodeLine("crashy", "gate-crash")));
  ASSERT_TRUE(node->Write(NodeLine("crashy", "still")));
  ASSERT_TRUE(server_.WaitPayload(NodeLine("crashy", "still"))) << server_.Log();
  EXPECT_TRUE(server_.WaitLog("PHP Error: ", 6)) << server_.Log();
  EXPECT_EQ(Count(server_.Log(), "PHP Error: "), 6u) << server_.Log();
  TestPeer web(server_.command_port());
  const std::string routed = "{\"Address\":\"crashy\",\"Message\":{\"n\":2}}\n";
  ASSERT_TRUE(web.Write(routed));
  EXPECT_EQ(node->ReadLine(), routed);
}

}  // namespace
}  // namespace reliability
