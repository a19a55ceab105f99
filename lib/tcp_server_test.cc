#include "lib/tcp_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "lib/tcp_test_peer.h"
#include "lib/testing/test_util.h"

namespace lib {
namespace {

using namespace std::chrono_literals;
using testing_util::WaitUntil;

// Records every callback of one server; the accept loop runs on its own thread.
class Recorder {
 public:
  explicit Recorder(bool accept = true) : server_("127.0.0.1:0") {
    server_.OnNewTCPClientInfo([this](const ClientPtr& c) {
      if (on_connect) on_connect(c);
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back("connect");
      last_ = c;
      all_.push_back(c);
      ++connects_;
    });
    server_.OnNewMessage([this](const ClientPtr& c, const std::string& line) {
      if (on_line) on_line(c, line);
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back("line:" + line);
      line_threads_.push_back(std::this_thread::get_id());
    });
    server_.OnTCPClientInfoConnectionClosed([this](const ClientPtr&, const base::Status& err) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back("close:" + err.message());
      ++closes_;
    });
    server_.SetAccept(accept);
    EXPECT_TRUE(server_.Bind().ok());
  }
  void Run() {
    loop_ = std::thread([this] { EXPECT_TRUE(server_.Listen().ok()); });
  }
  // Connection threads call back into this object: end them all first.
  ~Recorder() {
    server_.Stop();
    if (loop_.joinable()) loop_.join();
    std::vector<ClientPtr> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all = all_;
    }
    for (auto& c : all) c->Close().IgnoreError();  // the test is over
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return closes_ == connects_;
    }));
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  bool Closed() {
    auto ev = events();
    return !ev.empty() && ev.back().rfind("close:", 0) == 0;
  }
  ClientPtr last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  std::vector<std::thread::id> line_threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return line_threads_;
  }
  int port() const { return server_.Port(); }
  TCPServer& server() { return server_; }

  std::function<void(const ClientPtr&)> on_connect;
  std::function<void(const ClientPtr&, const std::string&)> on_line;

 private:
  TCPServer server_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> line_threads_;
  ClientPtr last_;
  std::vector<ClientPtr> all_;
  int connects_ = 0;
  int closes_ = 0;
};

TEST(TCPServerTest, RefusedWhileNotAccepting) {
  Recorder rec(/*accept=*/false);
  rec.Run();
  TestPeer peer(rec.port());
  ASSERT_TRUE(peer.valid());
  peer.Write("hello\n");
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_TRUE(rec.events().empty());

  rec.server().Start();
  TestPeer second(rec.port());
  ASSERT_TRUE(WaitUntil([&] { return !rec.events().empty(); }));
  EXPECT_EQ(rec.events()[0], "connect");
}

TEST(TCPServerTest, FramesLinesInOrderAndDropsUnterminatedTail) {
  Recorder rec;
  rec.Run();
  TestPeer peer(rec.port());
  std::string big(10000, 'x');
  big += "\n";
  // Several lines in one segment, a lone line feed, CR kept, a long line,
  // then text without a line feed before the close.
  ASSERT_TRUE(peer.Write("abc\n\nx\r\n" + big + "tail"));
  ASSERT_TRUE(WaitUntil([&] { return rec.events().size() == 5; }));
  peer.Close();
  ASSERT_TRUE(WaitUntil([&] { return rec.Closed(); }));
  std::vector<std::string> want = {"connect",    "line:abc\n",  "line:\n",
                                   "line:x\r\n", "line:" + big, "close:EOF"};
  EXPECT_EQ(rec.events(), want);
  auto threads = rec.line_threads();
  for (auto id : threads) EXPECT_EQ(id, threads[0]);
}

TEST(TCPServerTest, ReadDeadlineKeepsRunningDuringCallback) {
  Recorder rec;
  rec.on_connect = [](const ClientPtr& c) { c->Conn().SetReadDeadlineIn(300ms); };
  rec.on_line = [](const ClientPtr&, const std::string&) { std::this_thread::sleep_for(500ms); };
  rec.Run();
  TestPeer peer(rec.port());
  auto start = std::chrono::steady_clock::now();
  peer.Write("a\n");
  ASSERT_TRUE(WaitUntil([&] { return rec.Closed(); }));
  auto took = std::chrono::steady_clock::now() - start;
  // Ends right after the callback, not a fresh 300 ms later.
  EXPECT_LT(took, 750ms);
  EXPECT_EQ(rec.events().back(), "close:" + std::string(kErrDeadline));
  EXPECT_TRUE(peer.WaitClosed());
}

TEST(TCPServerTest, DeadlineRenewedPerLineKeepsConnection) {
  Recorder rec;
  rec.on_connect = [](const ClientPtr& c) { c->Conn().SetReadDeadlineIn(200ms); };
  rec.on_line = [](const ClientPtr& c, const std::string&) { c->Conn().SetReadDeadlineIn(200ms); };
  rec.Run();
  TestPeer peer(rec.port());
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(peer.Write("\n"));
  }
  EXPECT_FALSE(rec.Closed());
  ASSERT_TRUE(WaitUntil([&] { return rec.Closed(); }, 2s));
}

TEST(TCPServerTest, ConcurrentSendsNeverInterleave) {
  Recorder rec;
  rec.Run();
  TestPeer peer(rec.port());
  ASSERT_TRUE(WaitUntil([&] { return rec.last() != nullptr; }));
  ClientPtr client = rec.last();
  constexpr int kThreads = 8, kLines = 20;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::string line(100000, static_cast<char>('a' + t));
      line += "\n";
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(client->Send(line).ok());
    });
  }
  for (int i = 0; i < kThreads * kLines; ++i) {
    auto line = peer.ReadLine();
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(line->size(), 100001u);
    EXPECT_EQ(line->find_first_not_of(line->front()), line->size() - 1) << "interleaved line";
  }
  for (auto& w : writers) w.join();
}

TEST(TCPServerTest, CloseFromAnotherThreadEndsConnection) {
  Recorder rec;
  rec.Run();
  TestPeer peer(rec.port());
  ASSERT_TRUE(WaitUntil([&] { return rec.last() != nullptr; }));
  ClientPtr client = rec.last();
  EXPECT_TRUE(client->Send("ok\n").ok());
  EXPECT_EQ(peer.ReadBytes(3), "ok\n");
  EXPECT_TRUE(client->Close().ok());
  ASSERT_TRUE(WaitUntil([&] { return rec.Closed(); }));
  EXPECT_EQ(rec.events().back(), "close:" + std::string(kErrClosed));
  EXPECT_FALSE(client->Send("late\n").ok());
  EXPECT_TRUE(peer.WaitClosed());
}

TEST(TCPServerTest, BindErrorsComeBackFromBindAndListen) {
  Recorder rec;
  TCPServer clash(fmt::format("127.0.0.1:{}", rec.port()));
  base::Status st = clash.Bind();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("Address already in use"), std::string::npos) << st.message();
  TCPServer bad("no-port-here");
  EXPECT_FALSE(bad.Bind().ok());
  // The accept loop does not end the process: its owner decides.
  base::Status listen = clash.Listen();
  ASSERT_FALSE(listen.ok());
  EXPECT_EQ(listen.message().rfind("listen tcp 127.0.0.1:", 0), 0u) << listen.message();
}

TEST(TCPServerTest, OutOfDescriptorsIsLoggedOnceAndSurvived) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_util::TempDir dir;
  const std::string log = dir.File("log");
  auto scenario = [&] {
    LogInit(kLogTimeFormat, log, false);
    Recorder rec;
    // Connections wait in the backlog while accept has no descriptor left.
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<TestPeer>(rec.port()));
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    int probe = dup(0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe + 1);  // no room for one more
    setrlimit(RLIMIT_NOFILE, &tight);
    rec.Run();
    std::this_thread::sleep_for(300ms);
    bool none_yet = rec.events().empty();
    setrlimit(RLIMIT_NOFILE, &saved);
    bool all = WaitUntil([&] { return rec.events().size() == 3; });
    std::string text = testing_util::ReadFile(log);
    size_t first = text.find("Too many open files");
    bool once = first != std::string::npos &&
                text.find("Too many open files", first + 1) == std::string::npos;
    std::exit(none_yet && all && once ? 0 : 1);
  };
  EXPECT_EXIT(scenario(), testing::ExitedWithCode(0), "");
}

TEST(TCPServerTest, AddressForms) {
  for (const char* addr : {":0", "0.0.0.0:0", "localhost:0", "127.0.0.1:0"}) {
    SCOPED_TRACE(addr);
    TCPServer server(addr);
    server.Start();
    ASSERT_TRUE(server.Bind().ok());
    std::atomic<bool> connected{false};
    std::string peer_addr;
    server.OnNewTCPClientInfo([&](const ClientPtr& c) {
      peer_addr = c->Conn().RemoteAddr();
      connected = true;
    });
    std::thread loop([&] { EXPECT_TRUE(server.Listen().ok()); });
    TestPeer peer(server.Port());
    EXPECT_TRUE(WaitUntil([&] { return connected.load(); }));
    EXPECT_EQ(peer_addr.rfind("127.0.0.1:", 0), 0u) << peer_addr;
    server.Stop();
    loop.join();
  }
}

}  // namespace
}  // namespace lib
