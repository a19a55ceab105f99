#include "node/link/server_link.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "lib/log.h"
#include "lib/tcp_server.h"
#include "lib/tcp_test_peer.h"
#include "lib/testing/test_util.h"
#include "node/node.h"
#include "node/testing/kept_node.h"
#include "node/testing/recording_sender.h"

namespace node {
namespace {

using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WaitUntil;
using testing_util::WriteFile;

std::string Actions(RecordingSender& s) {
  std::string out;
  for (const auto& l : s.Lines()) {
    auto m = nlohmann::json::parse(l)["Message"];
    out += m["Action"].get<std::string>();
    if (m.contains("status")) out += ":" + m["status"].get<std::string>();
    out += " ";
  }
  return out;
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : node_(KeptNode()) {}  // outlives any thread a test leaves behind
  void SetUp() override {
    node_.id = "node-1";
    node_.cfg.VeltoRoot = root_.path();
    node_.link().SetSender(sender_);
    node_.timings.result_pause = std::chrono::milliseconds(1);
    node_.timings.cancel_pause = std::chrono::milliseconds(1);
    node_.timings.report_period = std::chrono::seconds(60);
    std::filesystem::create_directories(root_.File("run"));
    std::filesystem::create_directories(root_.File("bin"));
    WriteFile(root_.File("bin/jail"), "#!/bin/sh\necho 0 > \"$(dirname \"$0\")/../run/$1.res\"\n",
              0755);
    lib::LogInit(lib::kLogTimeFormat, root_.File("node.log"), false);
  }

  TempDir root_;
  Node& node_;
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
};

TEST_F(DispatchTest, PermissionFlagReadings) {
  struct Case {
    const char* value;
    bool permitted;
  } cases[] = {{"false", true},     {"0", true},        {"\"0\"", true}, {"\"TRUE\"", true},
               {"\"yes\"", true},   {"true", false},    {"1", false},    {"\"1\"", false},
               {"\"true\"", false}, {"\"True\"", false}};
  for (const auto& c : cases) {
    size_t before = sender_->Lines().size();
    node_.onServerLine(
        fmt::format(R"({{"Address":"node-1","Message":{{"status":{{"is_lock":{}}}}}}})"
                    "\n",
                    c.value));
    EXPECT_EQ(sender_->Lines().size() - before, c.permitted ? 1u : 0u) << c.value;
  }
  EXPECT_EQ(Actions(*sender_), "getjob getjob getjob getjob getjob ");
}

TEST_F(DispatchTest, OnlyLinesForThisNodeAreActedOn) {
  for (const char* line : {
           R"({"Address":"other","Message":{"status":{"is_lock":false}}})",
           R"({"Message":{"status":{"is_lock":false}}})",
           R"({"Address":"node-1","Message":{"status":{"is_lock":false}})",  // not JSON
           R"({"Address":"node-1","Frame":{"Address":"h"},"Message":{"status":{"is_lock":false}}})",
       }) {
    node_.onServerLine(std::string(line) + "\n");
  }
  EXPECT_TRUE(sender_->Lines().empty());
  std::string log = ReadFile(root_.File("node.log"));
  EXPECT_NE(log.find("Сообщение от VeltoServer: {\"Address\":\"other\""), std::string::npos);
  EXPECT_NE(log.find("Сообщение фрейм!"), std::string::npos);
}

TEST_F(DispatchTest, KeysOfOneLineRunInOrder) {
  node_.onServerLine(
      R"({"Address":"node-1","Message":{"status":{"is_new_job":1,"job_cancel":"j1"},)"
      R"("job":{"id":"j1","commands":"true"}}})"
      "\n");
  EXPECT_EQ(Actions(*sender_), "getjob resultjob:6 statusjob:3 resultjob:4 getjob ");
}

TEST_F(DispatchTest, NumericJobIdIsReadAsText) {
  node_.onServerLine(R"({"Address":"node-1","Message":{"job":{"id":12.5,"commands":"true"}}})");
  EXPECT_TRUE(std::filesystem::exists(root_.File("run/13.job")));
}

TEST_F(DispatchTest, ReceiptLogHidesAccountPayload) {
  node_.onServerLine(R"({"Address":"x","Message":{"update_users_groups":"c2VjcmV0"}})"
                     "\n");
  EXPECT_EQ(ReadFile(root_.File("node.log")).find("c2VjcmV0"), std::string::npos);
}

// A stand-in for VeltoServer's node listener: records every non-empty line
// and can drop the current connection. Its connections may outlive it (the
// node under test keeps writing), so they share its state, not the object.
class FakeServer {
 public:
  explicit FakeServer(const std::string& address = "127.0.0.1:0") : server_(address) {
    server_.OnNewTCPClientInfo([s = state_](const lib::ClientPtr& c) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->conns.push_back(c);
    });
    server_.OnNewMessage([s = state_](const lib::ClientPtr&, const std::string& line) {
      std::lock_guard<std::mutex> lock(s->mu);
      if (line.size() > 1) s->lines.push_back(line);
    });
    server_.Start();
    EXPECT_TRUE(server_.Bind().ok());
    loop_ = std::thread([this] { EXPECT_TRUE(server_.Listen().ok()); });
  }
  ~FakeServer() {
    server_.Stop();
    loop_.join();
    std::lock_guard<std::mutex> lock(state_->mu);
    for (auto& c : state_->conns) c->Close().IgnoreError();  // the test is over
  }
  int port() const { return server_.Port(); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->lines;
  }
  size_t connections() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->conns.size();
  }
  void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->conns.back()->Send(line).IgnoreError();  // a node that left misses it
  }
  void DropLast() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->conns.back()->Close().IgnoreError();  // closing is all that is wanted
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<lib::ClientPtr> conns;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  lib::TCPServer server_;
  std::thread loop_;
};

TEST(ServerLink, RegistersResendsObeysPermissionAndReconnects) {
  TempDir root;
  FakeServer fake;
  Node& node = KeptNode();  // its timer thread runs for the life of the process
  node.cfg.VeltoServerAddress = "127.0.0.1";
  node.cfg.VeltoServerPort = std::to_string(fake.port());
  node.cfg.VeltoRoot = root.path();
  node.cfg.TCPPingCheck = 1;
  node.cfg.VeltoNodeListen = fmt::format("127.0.0.1:{}", testing_util::PickFreePort());
  node.hardware.Address = node.id = "node-1";
  node.hardware.Message.Action = "register";
  node.timings.register_delay = std::chrono::milliseconds(10);
  node.timings.result_pause = std::chrono::milliseconds(1);
  lib::LogInit(lib::kLogTimeFormat, root.File("node.log"), false);
  std::filesystem::create_directories(root.File("run"));
  for (const char* f : {"a.job", "a.log", "a.res", "a.sended", "b.job", "b.log"}) {
    WriteFile(root.File(std::string("run/") + f), "");
  }
  WriteFile(root.File("run/b.res"), "0\n");
  // Job c is still running under this process: its own thread reports it.
  for (const char* f : {"c.job", "c.log"}) WriteFile(root.File(std::string("run/") + f), "");
  node.jobs().Track("c", 4242);
  ASSERT_TRUE(node.StartHub().ok());
  ASSERT_TRUE(node.ConnectToServer().ok());

  // The first connect and everything its callback sends happen before
  // ConnectToServer returns; the listener may still be reading them.
  ASSERT_TRUE(WaitUntil([&] { return fake.lines().size() >= 3; }));
  auto lines = fake.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["Message"]["Action"], "register");
  EXPECT_NE(lines[1].find(R"("Action":"resultjob","job_id":"b","status":"4","code":"0")"),
            std::string::npos);
  EXPECT_NE(lines[2].find("getjob"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(root.File("run/b.sended")));
  EXPECT_FALSE(std::filesystem::exists(root.File("run/c.finished")));
  EXPECT_EQ(node.jobs().RunningJobs().count("c"), 1u);
  EXPECT_FALSE(node.hub().Accept());

  fake.Write(R"({"Address":"node-1","Message":{"status":{"is_lock":false}}})"
             "\n");
  ASSERT_TRUE(WaitUntil([&] { return node.hub().Accept(); }));
  // The "getjob" went out before the hub opened, but the fake server's
  // reader may not have it yet.
  ASSERT_TRUE(WaitUntil([&] { return fake.lines().size() >= 4; }));
  EXPECT_EQ(fake.lines().size(), 4u);
  EXPECT_NE(fake.lines()[3].find("getjob"), std::string::npos);
  // A later refusal changes nothing: no "getjob", and the hub stays open.
  fake.Write(R"({"Address":"node-1","Message":{"status":{"is_lock":true}}})"
             "\n");
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(root.File("node.log")).find("Мне не разрешено работать!") != std::string::npos;
  }));
  EXPECT_TRUE(node.hub().Accept());
  EXPECT_EQ(fake.lines().size(), 4u);
  // The hub now takes a host; losing the server closes it and refuses more.
  lib::TestPeer host(std::stoi(node.cfg.VeltoNodeListen.substr(10)));
  ASSERT_TRUE(host.valid());
  ASSERT_TRUE(WaitUntil([&] { return node.hub().HostCount() == 1; }));

  fake.DropLast();
  EXPECT_TRUE(host.WaitClosed());
  // The keep-alive timer reconnects within a tick and registers again.
  ASSERT_TRUE(WaitUntil([&] { return fake.connections() == 2 && fake.lines().size() >= 6; }));
  EXPECT_FALSE(node.hub().Accept());
  std::string log = ReadFile(root.File("node.log"));
  for (const char* text : {"Подключен к VeltoServer", "Отключился от VeltoServer",
                           "Попытка подключения к VeltoServer...(переподключение)"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text;
  }
}

// A node whose server is down: one reconnect attempt per tick until the
// server comes up, then the registration.
TEST(ServerLink, RetriesEveryTickUntilTheServerComesUp) {
  TempDir root;
  const int port = testing_util::PickFreePort();
  Node& node = KeptNode();
  node.cfg.VeltoServerAddress = "127.0.0.1";
  node.cfg.VeltoServerPort = std::to_string(port);
  node.cfg.VeltoRoot = root.path();
  node.cfg.TCPPingCheck = 1;
  node.hardware.Address = node.id = "node-1";
  node.hardware.Message.Action = "register";
  lib::LogInit(lib::kLogTimeFormat, root.File("node.log"), false);
  ASSERT_TRUE(node.ConnectToServer().ok());
  auto attempts = [&] {
    std::string log = ReadFile(root.File("node.log"));
    size_t n = 0;
    for (size_t at = 0; (at = log.find("(переподключение)", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return attempts() >= 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(ReadFile(root.File("node.log")).find("Подключен"), std::string::npos);

  FakeServer fake(fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(WaitUntil([&] { return !fake.lines().empty(); }, std::chrono::seconds(10)));
  EXPECT_NE(fake.lines()[0].find(R"("Action":"register")"), std::string::npos);
  EXPECT_NE(ReadFile(root.File("node.log")).find("Подключен к VeltoServer"), std::string::npos);
}

TEST(ServerLink, NonPositivePingCheckFallsBackToFifteenSeconds) {
  TempDir root;
  Node& node = KeptNode();
  node.cfg.VeltoServerPort = std::to_string(testing_util::PickFreePort());
  node.cfg.TCPPingCheck = 0;
  lib::LogInit(lib::kLogTimeFormat, root.File("node.log"), false);
  ASSERT_TRUE(node.ConnectToServer().ok());
  EXPECT_NE(ReadFile(root.File("node.log"))
                .find("TCPPingCheck = 0: период должен быть больше нуля, используется 15"),
            std::string::npos);
}

}  // namespace
}  // namespace node
