// The node and command channels of one in-process Server on loopback, with
// the test gate script standing in for the web application.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "lib/base/base64.h"
#include "lib/log.h"
#include "lib/tcp_test_peer.h"
#include "lib/testing/test_util.h"
#include "server/channels/command_channel.h"
#include "server/server.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using lib::TestPeer;
using testing_util::ReadFile;
using testing_util::WaitUntil;

constexpr int kLineDeadlineMs = 1000;

// Process-wide settings read once: the fixed web-application tree and the
// per-line node deadline.
class Env : public testing::Environment {
 public:
  void SetUp() override {
    www_ = std::make_unique<testing_util::TempDir>();
    setenv("VELTO_WWW_ROOT", www_->path().c_str(), 1);
    setenv("VELTO_NODE_LINE_DEADLINE_MS", std::to_string(kLineDeadlineMs).c_str(), 1);
  }
  static std::string LogDir() { return JobLogDir(); }

 private:
  std::unique_ptr<testing_util::TempDir> www_;
};
testing::Environment* const env = testing::AddGlobalTestEnvironment(new Env);

class ChannelsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(JobLogDir());
    setenv("VELTO_TEST_GATE_LOG", dir_.File("gate").c_str(), 1);
    lib::LogInit(lib::kLogTimeFormat, dir_.File("log"), false);
  }
  // The peers are gone by now; let their disconnect notices reach this
  // test's gate log before the next test points the gate elsewhere.
  void TearDown() override {
    if (srv_ != nullptr) {
      EXPECT_TRUE(WaitUntil([&] { return NodeCount() == 0; }));
    }
  }

  // Starts both listeners; the Server lives on (its threads may still run).
  void Start(int first_deadline_s = 30) {
    srv_ = new Server;
    srv_->cfg.VeltoServerListen = "127.0.0.1:0";
    srv_->cfg.VeltoCommandListen = "127.0.0.1:0";
    srv_->cfg.VeltoGateCmd = testing_util::SourcePath("server/testdata/test_gate.sh");
    srv_->cfg.TCPReadDeadline = first_deadline_s;
    ASSERT_TRUE(srv_->StartTCPServer().ok());
    ASSERT_TRUE(srv_->StartCommandServer().ok());
    ASSERT_TRUE(WaitUntil([&] { return srv_->NodePort() != 0 && srv_->CommandPort() != 0; }));
  }
  int node_port() { return srv_->NodePort(); }
  int command_port() { return srv_->CommandPort(); }

  std::string Log() { return ReadFile(dir_.File("log")); }
  std::string Gate() { return ReadFile(dir_.File("gate")); }
  bool GateHas(const std::string& text) {
    return WaitUntil([&] { return Gate().find(text) != std::string::npos; });
  }
  bool LogHas(const std::string& text) {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; });
  }
  static std::string Payload(const std::string& text) { return "payload=" + text + "<END>\n"; }
  std::vector<std::string> Uids() { return srv_->nodes().Ids(); }
  size_t NodeCount() { return Uids().size(); }

  // A command connection, past its greeting.
  std::unique_ptr<TestPeer> Command() {
    auto peer = std::make_unique<TestPeer>(command_port());
    EXPECT_EQ(peer->ReadLine(), std::string(kCommandAck));
    return peer;
  }

  testing_util::TempDir dir_;
  Server* srv_ = nullptr;
};

TEST_F(ChannelsTest, NodeLinesReachTheGateAndSetTheIdentifierOnce) {
  Start();
  TestPeer node(node_port());
  const std::string first = "{\"Address\":\"N1\",\"Message\":{\"Action\":\"register\"}}\n";
  const std::string second = "{\"Address\":\"N2\",\"Message\":{\"Action\":\"getjob\"}}\n";
  const std::string frame = "{\"Address\":\"N1\",\"Frame\":{\"Address\":\"H1\",\"Message\":{}}}\n";
  ASSERT_TRUE(node.Write(first + second + frame + "\n"));
  ASSERT_TRUE(GateHas(Payload(frame)));
  EXPECT_EQ(Gate(), "args: message receive " + base::Base64Encode(first) + "\n" + Payload(first) +
                        "args: message receive " + base::Base64Encode(second) + "\n" +
                        Payload(second) + "args: message receive " + base::Base64Encode(frame) +
                        "\n" + Payload(frame));
  EXPECT_EQ(Uids(), std::vector<std::string>{"N1"});
  std::string log = Log();
  EXPECT_NE(log.find(" написал: " + first + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Установка ID на порт = N1\n"), std::string::npos);
  EXPECT_EQ(log.find("Установка ID на порт = N2"), std::string::npos);
  EXPECT_EQ(log.find("Установка ID на порт = H1"), std::string::npos);

  node.Close();
  ASSERT_TRUE(GateHas(Payload(R"({"Address":"N1","Message":{"Action":"disconnect"}})")));
  EXPECT_TRUE(LogHas(" разорвал подключение"));
  EXPECT_TRUE(WaitUntil([&] { return NodeCount() == 0; }));
}

TEST_F(ChannelsTest, ShortAndUndecodableLinesAreNotRelayed) {
  Start();
  TestPeer node(node_port());
  const std::string host_only = "{\"Address\":\"N1\",\"Frame\":{\"Address\":\"H1\"}}\n";
  ASSERT_TRUE(
      node.Write("abc\n"
                 "abcd\n"
                 "null\n"
                 "{\"Address\":1}\n" +
                 host_only));
  ASSERT_TRUE(GateHas(Payload(host_only)));
  std::string log = Log();
  EXPECT_EQ(log.find("abc\n"), std::string::npos);
  EXPECT_NE(log.find("] Ошибка чтения сообщения:  abcd\n "), std::string::npos) << log;
  EXPECT_NE(log.find("] Ошибка чтения сообщения:  null\n "), std::string::npos);
  EXPECT_NE(log.find("] Ошибка чтения сообщения:  {\"Address\":1}\n "), std::string::npos);
  EXPECT_EQ(Gate().find("args:"), Gate().rfind("args:")) << "only the frame is relayed";
  EXPECT_EQ(Uids(), std::vector<std::string>{""});
  node.Close();
  EXPECT_TRUE(GateHas(Payload(R"({"Address":"","Message":{"Action":"disconnect"}})")));
}

TEST_F(ChannelsTest, SilentNodeIsDroppedAfterTheFirstDeadline) {
  Start(/*first_deadline_s=*/1);
  auto start = std::chrono::steady_clock::now();
  TestPeer node(node_port());
  ASSERT_TRUE(node.WaitClosed(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(GateHas(Payload(R"({"Address":"","Message":{"Action":"disconnect"}})")));
}

TEST_F(ChannelsTest, KeepAliveLinesHoldTheConnection) {
  Start(/*first_deadline_s=*/1);
  TestPeer node(node_port());
  // Three first deadlines' worth, each line renewing the per-line one.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(node.Write("\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(kLineDeadlineMs / 3));
  }
  EXPECT_EQ(NodeCount(), 1u);
  EXPECT_EQ(Gate(), "");
  EXPECT_TRUE(node.WaitClosed(3s));  // and silence ends it
}

TEST_F(ChannelsTest, SameIdentifierTwiceLeavesOnlyTheOwnEntry) {
  Start();
  const std::string reg = "{\"Address\":\"N1\",\"Message\":{}}\n";
  auto old_conn = std::make_unique<TestPeer>(node_port());
  ASSERT_TRUE(old_conn->Write(reg));
  ASSERT_TRUE(WaitUntil([&] { return Uids() == std::vector<std::string>{"N1"}; }));
  TestPeer fresh(node_port());
  ASSERT_TRUE(fresh.Write(reg));
  ASSERT_TRUE(WaitUntil([&] { return Uids() == std::vector<std::string>{"N1", "N1"}; }));
  lib::ClientPtr fresh_entry = srv_->nodes().Connections()[1];
  old_conn.reset();
  ASSERT_TRUE(WaitUntil([&] { return NodeCount() == 1; }));
  EXPECT_EQ(srv_->nodes().Connections()[0], fresh_entry);
}

TEST_F(ChannelsTest, CommandLinesAreAcknowledgedAndRoutedByteForByte) {
  Start();
  TestPeer node(node_port());
  ASSERT_TRUE(node.Write("{\"Address\":\"N1\",\"Message\":{}}\n"));
  ASSERT_TRUE(WaitUntil([&] { return Uids() == std::vector<std::string>{"N1"}; }));
  TestPeer quiet(node_port());  // not identified: never a target
  ASSERT_TRUE(WaitUntil([&] { return NodeCount() == 2; }));

  auto cmd = Command();
  const std::string secret(3000, 'S');
  const std::string to_node = "{\"Address\":\"N1\",\"Message\":{\"update_users_groups\":\"" +
                              secret +
                              "\"},\"RunJobVeltoCheck\":1,\"velto_id\":1,\"version\":2}\r\n";
  ASSERT_TRUE(cmd->Write(to_node));
  EXPECT_EQ(cmd->ReadLine(), std::string(kCommandAck));
  EXPECT_EQ(node.ReadLine(), to_node);
  ASSERT_TRUE(cmd->Write("{\"Address\":\"\",\"x\":1}\n"));
  EXPECT_EQ(cmd->ReadLine(), std::string(kCommandAck));
  ASSERT_TRUE(LogHas("\"x\":1"));
  EXPECT_EQ(quiet.ReadLine(300ms), std::nullopt);

  std::string log = Log();
  EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log";
  EXPECT_NE(
      log.find("] Отправляю N1 => {\"Address\":\"N1\",\"Message\":{\"update_users_groups\":\"<3002 "
               "bytes>\"},"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("] VeltoCloud 127.0.0.1:"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(JobLogDir() + "/velto_check_1_2.log"));
  EXPECT_EQ(Gate().find("args: velto"), std::string::npos);
}

TEST_F(ChannelsTest, LinesFromTwoCommandConnectionsReachANodeWhole) {
  Start();
  TestPeer node(node_port());
  ASSERT_TRUE(node.Write("{\"Address\":\"N1\",\"Message\":{}}\n"));
  ASSERT_TRUE(WaitUntil([&] { return Uids() == std::vector<std::string>{"N1"}; }));
  constexpr int kLines = 20;
  // Lone line feeds keep the node inside its short per-line deadline however
  // slowly the lines come through (sanitizer builds are slow).
  std::atomic<bool> done{false};
  std::thread keep_alive([&] {
    while (!done) {
      (void)node.Write("\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(kLineDeadlineMs / 5));
    }
  });
  std::vector<std::thread> writers;
  for (char fill : {'a', 'b'}) {
    writers.emplace_back([&, fill] {
      auto cmd = Command();
      const std::string line = "{\"Address\":\"N1\",\"x\":\"" + std::string(100000, fill) + "\"}\n";
      for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(cmd->Write(line));
        EXPECT_EQ(cmd->ReadLine(), std::string(kCommandAck));
      }
    });
  }
  for (int i = 0; i < 2 * kLines; ++i) {
    auto got = node.ReadLine();
    EXPECT_TRUE(got.has_value());
    if (!got) break;
    EXPECT_EQ(got->size(), 100000u + 24);
    char fill = (*got)[21];
    EXPECT_EQ(got->find_first_not_of(fill, 21), 100000u + 21) << "lines mixed";
  }
  for (auto& w : writers) w.join();
  done = true;
  keep_alive.join();
}

TEST_F(ChannelsTest, GateJobsRunWithTheirLogFiles) {
  Start();
  auto cmd = Command();
  const std::string dir = JobLogDir();
  testing_util::WriteFile(dir + "/host_vnc_7_5901_T.log", "old content that must go away\n");
  // Each ack arrives before the job runs; the next line waits for the job.
  ASSERT_TRUE(
      cmd->Write("{\"RunJobVeltoCheck\":true,\"velto_id\":12,\"version\":3}\n"
                 "{\"Address\":\"N9\",\"RunJobHostVNC\":1,\"port\":5901,\"token\":\"T\",\"id\":7,"
                 "\"ip\":\"10.0.0.5\"}\n"
                 "{\"RunJobHostSSH\":1,\"port\":22,\"token\":\"a/b\",\"id\":7,\"ip\":\"h\"}\n"
                 "{\"RunJobVeltoCheck\":true,\"velto_id\":12}\n"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cmd->ReadLine(), std::string(kCommandAck));
  ASSERT_TRUE(LogHas("{\"RunJobVeltoCheck\":true,\"velto_id\":12}\n"));
  ASSERT_TRUE(GateHas("args: host vnc 5901 T 7 10.0.0.5\n"));
  EXPECT_EQ(Gate(), "args: velto check 12 3\nargs: host vnc 5901 T 7 10.0.0.5\n");
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile(dir + "/host_vnc_7_5901_T.log") == "gate: host vnc 5901 T 7 10.0.0.5\n";
  }));
  EXPECT_EQ(ReadFile(dir + "/velto_check_12_3.log"), "gate: velto check 12 3\n");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/velto_check_12_3.log").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0666 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  EXPECT_NE(Log().find("] Запуск проверки velto ID=12 version=3\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "/host_ssh_7_22_a"));
}

TEST_F(ChannelsTest, UnwritableJobLogIsReportedAndServingGoesOn) {
  Start();
  std::filesystem::remove_all(JobLogDir());
  auto cmd = Command();
  ASSERT_TRUE(cmd->Write("{\"RunJobVeltoCheck\":true,\"velto_id\":1,\"version\":1}\n"));
  EXPECT_EQ(cmd->ReadLine(), std::string(kCommandAck));
  ASSERT_TRUE(LogHas("velto_check_1_1.log"));
  EXPECT_EQ(Gate(), "");
  ASSERT_TRUE(cmd->Write("{}\n"));
  EXPECT_EQ(cmd->ReadLine(), std::string(kCommandAck));
  cmd->Close();
  EXPECT_TRUE(LogHas(" разорвал подключение"));
}

}  // namespace
}  // namespace server
