#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/tcp_test_peer.h"
#include "lib/testing/test_util.h"
#include "node/node.h"
#include "node/testing/kept_node.h"
#include "node/testing/log_capture.h"

namespace node {
namespace {

using namespace std::chrono_literals;
using testing_util::WaitUntil;

// Records what the hub sends up to the server.
class RecordingSender : public LineSender {
 public:
  base::Status Send(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
    return base::Status::Ok();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool WaitFor(const std::string& line) {
    return WaitUntil([&] {
      auto all = Lines();
      return std::find(all.begin(), all.end(), line) != all.end();
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const char kRegisterH1[] = "{\"Address\":\"h1\",\"Message\":{\"Action\":\"register\"}}";

std::string Frame(const std::string& host_message) {
  return "{\"Address\":\"node1\",\"Frame\":" + host_message + "}";
}
std::string Disconnect(const std::string& host) {
  return Frame("{\"Address\":\"" + host + "\",\"Message\":{\"Action\":\"disconnect\"}}");
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hub threads refer to the node for the life of the process.
    node_ = &KeptNode();
    node_->id = "node1";
    port_ = testing_util::PickFreePort();
    node_->cfg.VeltoNodeListen = "127.0.0.1:" + std::to_string(port_);
    sender_ = std::make_shared<RecordingSender>();
    node_->link().SetSender(sender_);
  }
  void Start(bool accept = true) {
    ASSERT_TRUE(node_->StartHub().ok());
    // Not by probing the port: a probe would count as a host once accepting.
    ASSERT_TRUE(WaitUntil([&] { return node_->hub().Port() == port_; }));
    if (accept) node_->hub().SetAccept(true);
  }
  size_t Hosts() { return node_->hub().HostCount(); }

  LogCapture log_;
  Node* node_ = nullptr;
  int port_ = 0;
  std::shared_ptr<RecordingSender> sender_;
};

TEST_F(HubTest, RefusesHostsUntilStartedWithoutALogLine) {
  Start(false);
  lib::TestPeer early(port_);
  ASSERT_TRUE(early.valid());
  EXPECT_TRUE(early.WaitClosed());
  EXPECT_EQ(Hosts(), 0u);
  EXPECT_FALSE(log_.Has("VeltoHost"));
  EXPECT_TRUE(log_.Has("Запуск VeltoNode 127.0.0.1:" + std::to_string(port_)));

  node_->hub().SetAccept(true);
  lib::TestPeer later(port_);
  ASSERT_TRUE(WaitUntil([&] { return Hosts() == 1; }));
  EXPECT_TRUE(log_.Has(" подключен\n"));
}

TEST_F(HubTest, RegistersRelaysAndReportsTheDisconnect) {
  Start();
  lib::TestPeer host(port_);
  ASSERT_TRUE(WaitUntil([&] { return Hosts() == 1; }));
  ASSERT_TRUE(host.Write(std::string(kRegisterH1) + "\r\n"));
  // The registering line itself is the first one relayed, with the extra
  // line feed that leaves an empty line on the wire.
  ASSERT_TRUE(sender_->WaitFor(Frame(kRegisterH1) + "\n"));
  EXPECT_TRUE(log_.Has("Установка ID на порт = h1\n"));
  EXPECT_TRUE(log_.Has(" написал: " + std::string(kRegisterH1)));

  // Ignored: a short line, another host's address, a second register line.
  ASSERT_TRUE(host.Write("abc\n\n"));
  ASSERT_TRUE(host.Write("{\"Address\":\"h2\",\"Message\":{\"Action\":\"register\"}}\n"));
  ASSERT_TRUE(host.Write("{\"Address\":\"h1\",\"x\":1}\n"));
  ASSERT_TRUE(sender_->WaitFor(Frame("{\"Address\":\"h1\",\"x\":1}") + "\n"));
  EXPECT_EQ(sender_->Lines().size(), 2u) << testing::PrintToString(sender_->Lines());
  EXPECT_FALSE(log_.Has("abc"));
  EXPECT_FALSE(log_.Has("Установка ID на порт = h2"));

  host.Close();
  ASSERT_TRUE(sender_->WaitFor(Disconnect("h1")));
  EXPECT_TRUE(log_.Has("Отправка серверу что хост отключился :" + Disconnect("h1") + "\n"));
  EXPECT_TRUE(log_.Has(" разорвал подключение\n"));
  EXPECT_TRUE(WaitUntil([&] { return Hosts() == 0; }));
}

TEST_F(HubTest, UnregisteredHosts) {
  Start();
  lib::TestPeer host(port_);
  ASSERT_TRUE(WaitUntil([&] { return Hosts() == 1; }));
  ASSERT_TRUE(host.Write("{\"Message\":{\"Action\":\"register\"}}\n"));
  ASSERT_TRUE(sender_->WaitFor(Frame("{\"Message\":{\"Action\":\"register\"}}") + "\n"));
  EXPECT_TRUE(log_.Has("Установка ID на порт = не удалась! NIL\n"));
  // Not JSON: its "Address" reads as empty, like the host's identifier.
  ASSERT_TRUE(host.Write("not json at all\n"));
  ASSERT_TRUE(sender_->WaitFor(Frame("not json at all") + "\n"));
  ASSERT_TRUE(host.Write("{\"Address\":\"x\",\"Message\":{\"Action\":\"hello\"}}\n"));
  ASSERT_TRUE(host.Write("{\"Address\":\"h1\",\"Message\":{\"Action\":1}}\n"));
  ASSERT_TRUE(host.Write(std::string(kRegisterH1) + "\n"));
  ASSERT_TRUE(sender_->WaitFor(Frame(kRegisterH1) + "\n"));
  EXPECT_EQ(sender_->Lines().size(), 3u) << testing::PrintToString(sender_->Lines());
  host.Close();
  EXPECT_TRUE(sender_->WaitFor(Disconnect("h1")));
}

TEST_F(HubTest, IdentifiersAreEscapedInTheFramesTheNodeBuilds) {
  node_->id = "n\"1";
  Start();
  lib::TestPeer host(port_);
  ASSERT_TRUE(WaitUntil([&] { return Hosts() == 1; }));
  const std::string reg = R"({"Address":"a\"b\\c","Message":{"Action":"register"}})";
  ASSERT_TRUE(host.Write(reg + "\n"));
  ASSERT_TRUE(WaitUntil([&] { return sender_->Lines().size() == 1; }));
  host.Close();
  ASSERT_TRUE(WaitUntil([&] { return sender_->Lines().size() == 2; }));
  for (const std::string& line : sender_->Lines()) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << line;
    EXPECT_EQ(doc["Address"], "n\"1");
    EXPECT_EQ(doc["Frame"]["Address"], "a\"b\\c");
  }
}

TEST_F(HubTest, SameIdentifierOnTwoConnections) {
  Start();
  lib::TestPeer a(port_), b(port_);
  ASSERT_TRUE(WaitUntil([&] { return Hosts() == 2; }));
  ASSERT_TRUE(a.Write(std::string(kRegisterH1) + "\n"));
  ASSERT_TRUE(b.Write(std::string(kRegisterH1) + "\n"));
  ASSERT_TRUE(WaitUntil([&] { return sender_->Lines().size() == 2; }));

  node_->SendToHosts("h1", "{\"Address\":\"h1\",\"n\":1}");
  EXPECT_EQ(a.ReadLine().value_or(""), "{\"Address\":\"h1\",\"n\":1}\n");
  EXPECT_EQ(b.ReadLine().value_or(""), "{\"Address\":\"h1\",\"n\":1}\n");
  a.Close();
  ASSERT_TRUE(WaitUntil([&] { return Hosts() == 1; }));
  node_->SendToHosts("h1", "{\"Address\":\"h1\",\"n\":2}");
  EXPECT_EQ(b.ReadLine().value_or(""), "{\"Address\":\"h1\",\"n\":2}\n");
  EXPECT_TRUE(log_.Has("Отправка VeltoHost сообщения: {\"Address\":\"h1\",\"n\":2}\n"));

  // The link going down closes every host and empties the list.
  node_->CloseHosts();
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_EQ(Hosts(), 0u);
}

TEST_F(HubTest, SilentHostIsDroppedAtItsConnectDeadline) {
  node_->cfg.TCPReadDeadline = 1;
  Start();
  lib::TestPeer host(port_);
  EXPECT_TRUE(host.WaitClosed(5s));
  EXPECT_TRUE(sender_->WaitFor(Disconnect("")));
}

TEST_F(HubTest, EveryLineSetsTheLineDeadline) {
  node_->cfg.TCPReadDeadline = 1;
  node_->hub().set_host_line_deadline(3s);
  Start();
  lib::TestPeer host(port_);
  ASSERT_TRUE(WaitUntil([&] { return Hosts() == 1; }));
  ASSERT_TRUE(host.Write("\n"));  // short, but it still moves the deadline
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(host.WaitClosed(6s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2500ms);
}

}  // namespace
}  // namespace node
