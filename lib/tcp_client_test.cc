#include "lib/tcp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "lib/tcp_server.h"
#include "lib/testing/test_util.h"

namespace lib {
namespace {

using namespace std::chrono_literals;
using testing_util::WaitUntil;

// A listener whose accepted connections are handed to the test.
class Peer {
 public:
  Peer() : server_("127.0.0.1:0") {
    server_.OnNewTCPClientInfo([this](const ClientPtr& c) {
      if (greeting_.size() > 0) c->Send(greeting_).IgnoreError();  // the tests read it or not
      std::lock_guard<std::mutex> lock(mu_);
      clients_.push_back(c);
    });
    server_.OnNewMessage([this](const ClientPtr&, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      received_ += line;
    });
    server_.Start();
    EXPECT_TRUE(server_.Bind().ok());
    loop_ = std::thread([this] { EXPECT_TRUE(server_.Listen().ok()); });
  }
  ~Peer() {
    server_.Stop();
    loop_.join();
    // Connection threads wrote the list under the lock; take it before the
    // list goes, so their last write is seen to come first.
    std::lock_guard<std::mutex> lock(mu_);
    clients_.clear();
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", server_.Port()); }
  std::string received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  ClientPtr client(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return i < clients_.size() ? clients_[i] : nullptr;
  }
  void set_greeting(std::string g) { greeting_ = std::move(g); }

 private:
  TCPServer server_;
  std::thread loop_;
  std::string greeting_;
  std::mutex mu_;
  std::vector<ClientPtr> clients_;
  std::string received_;
};

class TCPClientTest : public testing::Test {
 protected:
  void SetUp() override { LogInit(kLogTimeFormat, log_path_, false); }
  std::string Log() { return testing_util::ReadFile(log_path_); }

  testing_util::TempDir dir_;
  std::string log_path_ = dir_.File("client.log");
};

TEST_F(TCPClientTest, FailedDialChangesNothing) {
  TCPClient client;
  client.Init(fmt::format("127.0.0.1:{}", testing_util::PickFreePort()), 2);
  std::atomic<int> connects{0};
  client.OnTCPClientConnect([&](TCPClient&) { ++connects; });
  EXPECT_FALSE(client.Connect().ok());
  EXPECT_EQ(connects.load(), 0);
  EXPECT_FALSE(client.IsOnline());
  EXPECT_FALSE(client.SendNoWait("x").ok());

  TCPClient bad;
  bad.Init("nonsense", 1);
  EXPECT_FALSE(bad.Connect().ok());
}

TEST_F(TCPClientTest, ConnectCallbackRunsBeforeAnyLine) {
  Peer peer;
  peer.set_greeting("abc\nunterminated");
  TCPClient client;
  client.Init(peer.address(), 2);
  std::mutex mu;
  std::vector<std::string> events;
  auto record = [&](std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  };
  client.OnTCPClientConnect([&](TCPClient& c) {
    EXPECT_TRUE(c.IsOnline());
    std::this_thread::sleep_for(100ms);  // the greeting is already waiting in the socket
    record("connect");
  });
  client.OnNewMessage([&](TCPClient&, const std::string& line) { record("line:" + line); });
  client.OnTCPClientConnectionClosed([&](TCPClient& c, const base::Status& err) {
    c.SetOnline(false);
    record("close:" + err.message());
  });
  ASSERT_TRUE(client.Connect().ok());
  ASSERT_TRUE(WaitUntil([&] { return peer.client(0) != nullptr; }));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return events.size() == 2;
  }));
  peer.client(0)->Close().IgnoreError();  // closing is all that is wanted
  ASSERT_TRUE(WaitUntil([&] { return !client.IsOnline(); }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"connect", "line:abc\n", "close:EOF"}));
}

TEST_F(TCPClientTest, LineCallbacksRunOnTheirOwnThreads) {
  Peer peer;
  peer.set_greeting("1\n2\n");
  TCPClient client;
  client.Init(peer.address(), 2);
  std::promise<void> second_seen;
  std::atomic<bool> first_done{false};
  client.OnNewMessage([&](TCPClient&, const std::string& line) {
    if (line == "1\n") {
      // Would deadlock if the next line waited for this callback.
      EXPECT_EQ(second_seen.get_future().wait_for(5s), std::future_status::ready);
      first_done = true;
    } else {
      second_seen.set_value();
    }
  });
  ASSERT_TRUE(client.Connect().ok());
  EXPECT_TRUE(WaitUntil([&] { return first_done.load(); }));
}

TEST_F(TCPClientTest, SendAcknowledgedReturnsOnceThePeerHasEveryByte) {
  Peer peer;
  TCPClient client;
  client.Init(peer.address(), 2);
  client.SetUserTimeout(5s);
  std::atomic<bool> ended{false};
  client.OnTCPClientConnectionClosed([&](TCPClient&, const base::Status&) { ended = true; });
  ASSERT_TRUE(client.Connect().ok());
  // Large enough to stand in the send queue for a while on its way.
  const std::string big(4 << 20, 'x');
  ASSERT_TRUE(client.SendAcknowledged(big, 10s).ok());
  EXPECT_TRUE(WaitUntil([&] { return peer.received().size() == big.size() + 1; }));
  // A connection that has ended never counts as acknowledged.
  ASSERT_TRUE(WaitUntil([&] { return peer.client(0) != nullptr; }));
  peer.client(0)->Close().IgnoreError();  // closing is all that is wanted
  ASSERT_TRUE(WaitUntil([&] { return ended.load(); }));
  client.SetOnline(true);  // past the offline wait, onto the ended connection
  EXPECT_FALSE(client.SendAcknowledged("late", 2s).ok());
}

TEST_F(TCPClientTest, SendAddsLineFeedAndLogsLongerMessages) {
  Peer peer;
  TCPClient client;
  client.Init(peer.address(), 2);
  ASSERT_TRUE(client.Connect().ok());
  ASSERT_TRUE(client.Send("ok").ok());
  ASSERT_TRUE(WaitUntil([&] { return peer.received() == "ok\n"; }));
  EXPECT_EQ(Log(), "");
  ASSERT_TRUE(client.SendNoWait("abc").ok());
  ASSERT_TRUE(WaitUntil([&] { return peer.received() == "ok\nabc\n"; }));
  EXPECT_NE(Log().find("] Отправка серверу: abc\n"), std::string::npos) << Log();
}

TEST_F(TCPClientTest, SendWaitsWhileOfflineUntilConnect) {
  Peer peer;
  TCPClient client;
  client.Init(peer.address(), 2);
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(client.Send("queued").ok());
    sent = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return Log().find("Wait online...") != std::string::npos; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_FALSE(sent.load());
  ASSERT_TRUE(client.Connect().ok());
  sender.join();
  EXPECT_TRUE(WaitUntil([&] { return peer.received() == "queued\n"; }));
}

TEST_F(TCPClientTest, ReconnectAfterPeerClose) {
  Peer peer;
  TCPClient client;
  client.Init(peer.address(), 2);
  client.OnTCPClientConnectionClosed([](TCPClient& c, const base::Status&) { c.SetOnline(false); });
  ASSERT_TRUE(client.Connect().ok());
  ASSERT_TRUE(WaitUntil([&] { return peer.client(0) != nullptr; }));
  peer.client(0)->Close().IgnoreError();  // closing is all that is wanted
  ASSERT_TRUE(WaitUntil([&] { return !client.IsOnline(); }));
  ASSERT_TRUE(client.Connect().ok());
  ASSERT_TRUE(client.Send("again").ok());
  EXPECT_TRUE(WaitUntil([&] { return peer.received() == "again\n"; }));
}

}  // namespace
}  // namespace lib
