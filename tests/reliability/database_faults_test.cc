// The database going away under a running VeltoServer: the channels keep
// serving without it, a database that comes back serves the stop, and a
// stop while it is down ends with its error as a fatal entry.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "lib/tcp_test_peer.h"
#include "tests/reliability/server_fixture.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using lib::TestPeer;

class DatabaseFaultTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testing_util::PgCluster::Available()) GTEST_SKIP() << "needs root and PostgreSQL";
    ASSERT_TRUE(server_.Start()) << server_.error();
    ASSERT_TRUE(testing_util::WaitUntil(
        [&] { return server_.Log().find("Конфигурация загружена") != std::string::npos; }));
  }
  // A node line relayed and a command line routed, with the database in
  // whatever state it is.
  void ExpectChannelsServe(const std::string& id) {
    TestPeer node(server_.node_port());
    const std::string reg = "{\"Address\":\"" + id + "\",\"Message\":{\"Action\":\"register\"}}\n";
    ASSERT_TRUE(node.Write(reg));
    ASSERT_TRUE(server_.WaitPayload(reg)) << server_.Log();
    TestPeer web(server_.command_port());
    const std::string routed = "{\"Address\":\"" + id + "\",\"Message\":{\"job\":{}}}\n";
    ASSERT_TRUE(web.Write(routed));
    EXPECT_EQ(node.ReadLine(), routed);
  }
  std::string Online() { return server_.pg().Psql("SELECT count(*) FROM host WHERE is_online"); }

  ServerFixture server_;
};

TEST_F(DatabaseFaultTest, DatabaseBackAfterAnOutageServesTheStop) {
  ASSERT_TRUE(server_.pg().Stop());
  ExpectChannelsServe("while-down");
  ASSERT_TRUE(server_.pg().Start()) << server_.pg().error();
  ASSERT_EQ(server_.pg().Psql("UPDATE host SET is_online = true"), "");
  ExpectChannelsServe("after-restart");
  server_.Signal(SIGTERM);
  EXPECT_EQ(server_.Wait(20s), 1) << server_.Log();
  EXPECT_EQ(Online(), "0\n") << "the pool's broken connection was not replaced";
  EXPECT_NE(server_.Log().find("] Остановка сервиса VeltoServer\n"), std::string::npos)
      << server_.Log();
}

TEST_F(DatabaseFaultTest, StopWhileTheDatabaseIsDownEndsWithItsErrorAsFatalEntry) {
  TestPeer node(server_.node_port());
  ASSERT_TRUE(node.Write("{\"Address\":\"N\",\"Message\":{\"Action\":\"register\"}}\n"));
  ASSERT_TRUE(server_.pg().Stop());
  ExpectChannelsServe("while-down");
  server_.Signal(SIGTERM);
  EXPECT_EQ(server_.Wait(30s), 1) << server_.Log();
  const std::string log = server_.Log();
  EXPECT_EQ(log.find("Остановка сервиса VeltoServer"), std::string::npos) << log;
  // The last entry is the database error, nothing after it.
  std::smatch last;
  ASSERT_TRUE(
      std::regex_search(log, last, std::regex(R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\] ([^\[]*)$)")))
      << log;
  const std::string entry = last[1];
  EXPECT_TRUE(entry.find("connect") != std::string::npos ||
              entry.find("server") != std::string::npos ||
              entry.find("closed") != std::string::npos)
      << "not a database error: " << entry;
  EXPECT_EQ(entry.find("secret"), std::string::npos) << entry;
}

}  // namespace
}  // namespace reliability
