// Many nodes against one VeltoServer: they connect, talk and drop at random
// while several web-application connections route lines to them. Every
// routed line must reach its node whole, once, in order and nowhere else,
// or be accounted for: its node was not yet known to the server or was
// already gone.
//
// VELTO_RELIABILITY_NODES (default 1000, 200 in sanitizer builds, whose
// server threads run several times slower) and VELTO_RELIABILITY_SECONDS
// (default 30) scale the load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/tcp_test_peer.h"
#include "tests/reliability/server_fixture.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback) {
  const char* v = getenv(name);
  return v != nullptr && atoi(v) > 0 ? atoi(v) : fallback;
}

// Time a node's registration may take to reach the server's node list;
// lines routed later than this to a node that stays must arrive.
#ifdef VELTO_SANITIZED
constexpr int kDefaultNodes = 200;  // a sanitized server is several times slower
#else
constexpr int kDefaultNodes = 1000;
#endif

constexpr auto kRegistrationGrace = 5s;
constexpr auto kKeepAlive = 3s;  // well inside the server's 20-second deadline
constexpr int kChannels = 4;

struct Routed {
  int channel;
  long seq;
  Clock::time_point at;
};

// One node connection, from connect to close. Guarded by Load::mu.
struct NodeConn {
  int fd = -1;
  std::string id;
  bool open = false;
  bool dropped_by_test = false;
  bool closed_by_server = false;
  Clock::time_point registered_at, last_write;
  std::string buf;
  std::vector<Routed> sent;
  std::vector<std::pair<int, long>> got;
  int foreign = 0;  // lines that were not addressed to this node
  int garbled = 0;
};

class Load {
 public:
  explicit Load(int port) : port_(port), epoll_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~Load() { close(epoll_); }

  // A new node in slot `slot`, registered by its first line.
  bool Connect(size_t slot) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) close(fd);
      return false;
    }
    std::lock_guard lock(mu);
    size_t index = conns.size();
    NodeConn& c = conns.emplace_back();
    c.fd = fd;
    c.id = "load-" + std::to_string(slot) + "-" + std::to_string(index);
    c.open = true;
    if (slots.size() <= slot) slots.resize(slot + 1);
    slots[slot] = index;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = index;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    c.registered_at = Clock::now();
    return WriteLocked(c, "{\"Address\":\"" + c.id + "\",\"Message\":{\"Action\":\"register\"}}\n");
  }

  void Drop(size_t slot) {
    std::lock_guard lock(mu);
    NodeConn& c = conns[slots[slot]];
    if (!c.open) return;
    c.dropped_by_test = true;
    CloseLocked(c);
  }

  void Talk(size_t slot) {
    std::lock_guard lock(mu);
    NodeConn& c = conns[slots[slot]];
    if (c.open)
      WriteLocked(c, "{\"Address\":\"" + c.id + "\",\"Message\":{\"Action\":\"ping\"}}\n");
  }

  void KeepAlive() {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    for (NodeConn& c : conns) {
      if (c.open && now - c.last_write > kKeepAlive) WriteLocked(c, "\n");
    }
  }

  // Reads whatever the nodes received, for up to `wait`.
  void Poll(std::chrono::milliseconds wait) {
    epoll_event events[256];
    int n = epoll_wait(epoll_, events, 256, static_cast<int>(wait.count()));
    std::lock_guard lock(mu);
    for (int i = 0; i < n; ++i) {
      NodeConn& c = conns[events[i].data.u64];
      if (!c.open) continue;
      char chunk[16384];
      ssize_t r = read(c.fd, chunk, sizeof chunk);
      if (r <= 0) {
        c.closed_by_server = true;
        CloseLocked(c);
        continue;
      }
      c.buf.append(chunk, static_cast<size_t>(r));
      for (size_t end; (end = c.buf.find('\n')) != std::string::npos; c.buf.erase(0, end + 1)) {
        Take(c, c.buf.substr(0, end));
      }
    }
  }

  // The route line for channel `channel`, recorded before it is written so
  // that no arrival can precede its record. Mostly to a node that is up,
  // sometimes to one that was already dropped.
  std::string NextRouted(int channel, std::mt19937& rng) {
    std::lock_guard lock(mu);
    size_t index = rng() % 10 == 0 ? rng() % conns.size() : slots[rng() % slots.size()];
    NodeConn& c = conns[index];
    long seq = next_seq_++;
    c.sent.push_back({channel, seq, Clock::now()});
    return "{\"Address\":\"" + c.id + "\",\"Message\":{\"ch\":" + std::to_string(channel) +
           ",\"seq\":" + std::to_string(seq) + "}}\n";
  }

  std::mutex mu;
  std::deque<NodeConn> conns;  // every connection ever made, stable addresses
  std::vector<size_t> slots;   // the current connection of each node slot

 private:
  bool WriteLocked(NodeConn& c, const std::string& line) {
    c.last_write = Clock::now();
    return write(c.fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  void CloseLocked(NodeConn& c) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.open = false;
  }
  void Take(NodeConn& c, const std::string& line) {
    char id[64];
    int channel = -1;
    long seq = -1;
    int used = 0;
    if (sscanf(line.c_str(), "{\"Address\":\"%63[^\"]\",\"Message\":{\"ch\":%d,\"seq\":%ld}}%n", id,
               &channel, &seq, &used) != 3 ||
        static_cast<size_t>(used) != line.size()) {
      ++c.garbled;
    } else if (c.id != id) {
      ++c.foreign;
    } else {
      c.got.push_back({channel, seq});
    }
  }

  int port_;
  int epoll_;
  long next_seq_ = 0;
};

TEST(ManyNodesTest, RoutedLinesReachTheirNodesOrTheirNodeWasGone) {
  if (!testing_util::PgCluster::Available()) GTEST_SKIP() << "needs root and PostgreSQL";
  const int nodes = EnvInt("VELTO_RELIABILITY_NODES", kDefaultNodes);
  const auto duration = std::chrono::seconds(EnvInt("VELTO_RELIABILITY_SECONDS", 30));
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t want = static_cast<rlim_t>(nodes) * 3 + 512;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max < want ? want : lim.rlim_max);
    if (lim.rlim_max < want) lim.rlim_max = want;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0) << "descriptors for " << nodes << " nodes";
  }

  // A gate that returns at once: the load is on the channels, not the gate.
  ServerFixture server;
  ASSERT_TRUE(server.Start("/bin/true")) << server.error();
  Load load(server.node_port());
  for (int i = 0; i < nodes; ++i) ASSERT_TRUE(load.Connect(static_cast<size_t>(i))) << "node " << i;

  std::atomic<bool> stop{false}, stop_reading{false};
  std::thread reader([&] {
    while (!stop_reading) load.Poll(50ms);
  });
  std::atomic<long> acks{0};
  std::vector<std::thread> channels;
  for (int ch = 0; ch < kChannels; ++ch) {
    channels.emplace_back([&, ch] {
      std::mt19937 rng(100 + ch);
      lib::TestPeer web(server.command_port());
      if (web.ReadLine() != "all_ok\n") return;
      while (!stop) {
        if (!web.Write(load.NextRouted(ch, rng)) || web.ReadLine() != "all_ok\n") return;
        ++acks;
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  std::mt19937 rng(7);
  long drops = 0;
  const auto until = Clock::now() + duration;
  while (Clock::now() < until) {
    const size_t slot = rng() % static_cast<size_t>(nodes);
    if (rng() % 20 == 0) {
      load.Drop(slot);
      ++drops;
      ASSERT_TRUE(load.Connect(slot));
    } else {
      load.Talk(slot);
    }
    load.KeepAlive();
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  for (auto& t : channels) t.join();
  // Let the last routed lines arrive, keeping every link alive.
  long last = -1;
  for (int quiet = 0; quiet < 4;) {
    load.KeepAlive();
    std::this_thread::sleep_for(500ms);
    std::lock_guard lock(load.mu);
    long got = 0;
    for (const NodeConn& c : load.conns) got += static_cast<long>(c.got.size());
    quiet = got == last ? quiet + 1 : 0;
    last = got;
  }
  stop_reading = true;
  reader.join();

  long routed = 0, delivered = 0, before_known = 0, node_gone = 0, must_arrive = 0;
  std::lock_guard lock(load.mu);
  for (const NodeConn& c : load.conns) {
    SCOPED_TRACE(c.id);
    EXPECT_FALSE(c.closed_by_server) << "the server dropped a live node";
    EXPECT_EQ(c.foreign, 0);
    EXPECT_EQ(c.garbled, 0);
    std::set<long> got;
    for (const auto& [ch, seq] : c.got) EXPECT_TRUE(got.insert(seq).second) << "twice: " << seq;
    routed += static_cast<long>(c.sent.size());
    delivered += static_cast<long>(c.got.size());
    for (int ch = 0; ch < kChannels; ++ch) {
      // Per channel, what arrived is one unbroken run of what was sent:
      // lines before it found the node not yet known, lines after it found
      // the node gone.
      std::vector<long> sent_seq, got_seq;
      for (const Routed& r : c.sent) {
        if (r.channel == ch) sent_seq.push_back(r.seq);
      }
      for (const auto& [gch, seq] : c.got) {
        if (gch == ch) got_seq.push_back(seq);
      }
      size_t first = 0;
      while (first < sent_seq.size() && !got_seq.empty() && sent_seq[first] != got_seq.front())
        ++first;
      ASSERT_LE(first + got_seq.size(), sent_seq.size()) << "arrived but never sent";
      for (size_t i = 0; i < got_seq.size(); ++i) {
        ASSERT_EQ(got_seq[i], sent_seq[first + i]) << "channel " << ch << ": gap or reorder";
      }
      if (got_seq.empty()) {
        (c.dropped_by_test ? node_gone : before_known) += static_cast<long>(sent_seq.size());
        continue;
      }
      before_known += static_cast<long>(first);
      const size_t after = sent_seq.size() - first - got_seq.size();
      EXPECT_TRUE(after == 0 || c.dropped_by_test) << after << " lines lost after delivery began";
      node_gone += static_cast<long>(after);
    }
    if (!c.dropped_by_test && !c.closed_by_server) {
      for (const Routed& r : c.sent) {
        if (r.at - c.registered_at < kRegistrationGrace) continue;
        ++must_arrive;
        EXPECT_TRUE(got.count(r.seq)) << "line " << r.seq << " to a live, known node was lost";
      }
    }
  }
  EXPECT_GT(must_arrive, 0) << "the load never reached a settled node";
  std::printf(
      "nodes %d, connections %zu, drops %ld, routed %ld, delivered %ld, "
      "before the node was known %ld, after the node was gone %ld, required %ld\n",
      nodes, load.conns.size(), drops, routed, delivered, before_known, node_gone, must_arrive);
  EXPECT_EQ(routed, delivered + before_known + node_gone);
  EXPECT_EQ(server.Wait(0ms), -1) << "the server ended: " << server.Log().substr(0, 2000);
}

}  // namespace
}  // namespace reliability
