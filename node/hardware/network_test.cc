#include "node/hardware/network.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "lib/testing/test_util.h"
#include "node/testing/log_capture.h"

namespace node {
namespace {

TEST(QualifyingIPv4, PrivateRanges) {
  struct Case {
    unsigned char a, b;
    bool want;
  } cases[] = {{192, 168, true}, {192, 169, false}, {191, 168, false}, {172, 217, true},
               {172, 0, true},   {172, 255, true},  {10, 0, true},     {11, 0, false},
               {127, 0, false},  {9, 255, false}};
  for (const auto& c : cases) {
    unsigned char ip[4] = {c.a, c.b, 3, 4};
    EXPECT_EQ(QualifyingIPv4(ip), c.want) << int(c.a) << "." << int(c.b);
  }
}

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs in a network namespace of its own with veth interfaces (their peer
// ends stay down), so the real
// interfaces of the machine are never looked at or changed.
TEST(GetIPAddr, RulesOnRealInterfaces) {
  if (!testing_util::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(Sh("ip link set lo up"), 0);
  ASSERT_EQ(Sh("ip link add d1 type veth peer name d1p && ip addr add 192.168.1.5/24 dev d1 && "
               "ip addr add 192.169.0.1/24 dev d1 && ip addr add 172.217.3.4/20 dev d1 && "
               "ip link set d1 up"),
            0);
  ASSERT_EQ(Sh("ip link add d2 type veth peer name d2p && ip addr add 10.8.0.1/16 dev d2 && "
               "ip addr add 11.0.0.1/8 dev d2 && ip link set d2 up"),
            0);
  ASSERT_EQ(Sh("ip link add d3 type veth peer name d3p && ip addr add 10.9.9.9/8 dev d3"),
            0);  // down
  ASSERT_EQ(Sh("ip link add d4 type veth peer name d4p && ip link set d4 up && "
               "ip -6 addr add fd00::5/64 dev d4 nodad"),
            0);

  LogCapture capture;
  auto joined = WaitGetIPAddr();

  ASSERT_TRUE(joined.ok()) << joined.status().message();
  EXPECT_EQ(*joined, "192.168.1.5/24,172.217.3.4/20,10.8.0.1/16");
  std::string log = capture.Text();
  for (const char* logged :
       {"192.168.1.5\n", "192.169.0.1\n", "172.217.3.4\n", "10.8.0.1\n", "11.0.0.1\n"}) {
    EXPECT_NE(log.find(logged), std::string::npos) << logged;
  }
  EXPECT_EQ(log.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(log.find("10.9.9.9"), std::string::npos);
  EXPECT_EQ(log.find("fd00"), std::string::npos);
  // Five addresses logged, nothing else.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5) << log;
}

}  // namespace
}  // namespace node
