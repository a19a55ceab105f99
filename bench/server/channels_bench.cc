// Throughput of VeltoServer's two channels, in one process on loopback.
//
//   route: command lines per second from one command connection to N
//          identified nodes through the server (acknowledgement, log lines,
//          lookup, forward), against the same lines written straight to
//          N sockets; the server's log goes to a file, or to /dev/null to
//          show what the disk write costs.
//   gate:  node lines per second through the node channel to a trivial
//          gate program, with N nodes sending at once.
//   lookup: registry lookups per second at N links, the index against a
//          walk of the connection list in connection order (the former
//          registry), without the network.
//   scale: routed lines per second as the fleet grows: one server per
//          fleet size (100, 10,000), the rounds taken in turn over the
//          sizes, lines round robin over every node of the fleet.
//
// usage: server_channels_bench route GATE TMPDIR [--nodes N] [--lines M]
//        server_channels_bench gate GATE TMPDIR [--nodes N] [--lines M]
//        server_channels_bench lookup - - [--stages A,B,..]
//        server_channels_bench scale GATE TMPDIR [--stages A,B,..] [--lines M] [--rounds R]
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "lib/tcp_server.h"
#include "lib/tcp_test_peer.h"
#include "server/gate_spawn.h"
#include "server/server.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Counts line feeds arriving on `fds` until `want` have come.
void CountLines(const std::vector<int>& fds, long want) {
  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  long seen = 0;
  char buf[65536];
  while (seen < want) {
    if (poll(pfds.data(), pfds.size(), 10000) <= 0) {
      std::fprintf(stderr, "stalled at %ld of %ld lines\n", seen, want);
      std::exit(1);
    }
    for (auto& p : pfds) {
      if (!(p.revents & POLLIN)) continue;
      ssize_t n = read(p.fd, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
    }
  }
}

server::Server* StartServer(const std::string& gate) {
  auto* srv = new server::Server;  // lives for the process, like the real one
  srv->cfg.VeltoServerListen = "127.0.0.1:0";
  srv->cfg.VeltoCommandListen = "127.0.0.1:0";
  srv->cfg.VeltoGateCmd = gate;
  srv->cfg.TCPReadDeadline = 180;
  if (!srv->StartTCPServer().ok() || !srv->StartCommandServer().ok()) std::exit(1);
  while (srv->NodePort() == 0 || srv->CommandPort() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return srv;
}

std::string JobLine(int node, int i) {
  return fmt::format(
      "{{\"Address\":\"N{}\",\"Message\":{{\"job\":{{\"id\":\"{}\",\"params\":\"ZWNobyBoZWxsbw==\","
      "\"script\":\"IyEvYmluL2Jhc2gKZWNobyAkMQo=\"}}}}}}\n",
      node, i);
}

// Lines per second through the command channel to `nodes` nodes.
double RouteThroughServer(server::Server* srv, int nodes, long lines) {
  std::vector<std::unique_ptr<lib::TestPeer>> peers;
  std::vector<int> fds;
  for (int i = 0; i < nodes; ++i) {
    peers.push_back(std::make_unique<lib::TestPeer>(srv->NodePort()));
    (void)peers.back()->Write(fmt::format("{{\"Address\":\"N{}\",\"Message\":{{}}}}\n", i));
    fds.push_back(peers.back()->fd());
  }
  while (true) {
    size_t named = 0;
    {
      for (const auto& id : srv->nodes().Ids()) named += !id.empty();
    }
    if (named >= static_cast<size_t>(nodes)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  lib::TestPeer web(srv->CommandPort());
  std::thread acks([&] { CountLines({web.fd()}, lines + 1); });
  auto start = Clock::now();
  std::thread writer([&] {
    for (long i = 0; i < lines; ++i)
      (void)web.Write(JobLine(static_cast<int>(i % nodes), static_cast<int>(i)));
  });
  CountLines(fds, lines);
  double rate = lines / Seconds(start);
  writer.join();
  acks.join();
  return rate;
}

// The same lines written straight to `nodes` connected sockets.
double RouteDirect(int nodes, long lines) {
  lib::TCPServer listener("127.0.0.1:0");
  std::mutex mu;
  std::vector<lib::ClientPtr> accepted;
  listener.OnNewTCPClientInfo([&](const lib::ClientPtr& c) {
    std::lock_guard<std::mutex> lock(mu);
    accepted.push_back(c);
  });
  listener.Start();
  if (!listener.Bind().ok()) std::exit(1);
  std::thread loop([&] { listener.Listen().IgnoreError(); });  // bound above
  std::vector<std::unique_ptr<lib::TestPeer>> peers;
  std::vector<int> fds;
  for (int i = 0; i < nodes; ++i) {
    peers.push_back(std::make_unique<lib::TestPeer>(listener.Port()));
    fds.push_back(peers.back()->fd());
  }
  while (true) {
    std::lock_guard<std::mutex> lock(mu);
    if (accepted.size() == static_cast<size_t>(nodes)) break;
  }
  auto start = Clock::now();
  std::thread writer([&] {
    for (long i = 0; i < lines; ++i) {
      // A failed line shows as a count that never completes.
      accepted[i % nodes]
          ->Send(JobLine(static_cast<int>(i % nodes), static_cast<int>(i)))
          .IgnoreError();
    }
  });
  CountLines(fds, lines);
  double rate = lines / Seconds(start);
  writer.join();
  listener.Stop();
  loop.join();
  for (auto& c : accepted) c->Close().IgnoreError();  // the round is over
  return rate;
}

long CountInFile(const std::string& path, const std::string& what) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  long n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// Node lines per second into the gate, `nodes` nodes sending at once.
double NodeLinesToGate(server::Server* srv, const std::string& log, int nodes, long lines) {
  long per_node = lines / nodes;
  std::vector<std::unique_ptr<lib::TestPeer>> peers;
  for (int i = 0; i < nodes; ++i) peers.push_back(std::make_unique<lib::TestPeer>(srv->NodePort()));
  long base = CountInFile(log, "PHP вернул:");
  auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < nodes; ++i) {
    senders.emplace_back([&, i] {
      for (long k = 0; k < per_node; ++k) {
        (void)peers[i]->Write(
            fmt::format("{{\"Address\":\"N{}\",\"Message\":{{\"Action\":\"resultjob\",\"status\":"
                        "\"3\",\"result\":\"{}\"}}}}\n",
                        i, k));
      }
    });
  }
  for (auto& s : senders) s.join();
  while (CountInFile(log, "PHP вернул:") - base < per_node * nodes) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return per_node * nodes / Seconds(start);
}

// Counts line feeds arriving on the sockets registered with `ep` until
// `want` have come.
void CountLinesEpoll(int ep, long want) {
  long seen = 0;
  char buf[65536];
  epoll_event events[256];
  while (seen < want) {
    int n = epoll_wait(ep, events, 256, 10000);
    if (n <= 0) {
      std::fprintf(stderr, "stalled at %ld of %ld lines\n", seen, want);
      _exit(1);
    }
    for (int i = 0; i < n; ++i) {
      ssize_t got = read(events[i].data.fd, buf, sizeof buf);
      for (ssize_t k = 0; k < got; ++k) seen += buf[k] == '\n';
    }
  }
}

// The node ends of the scale run, in a process of their own so that both
// ends of 10,000 links fit the descriptor limit. Orders come as int64 on
// `in`: first the node port, then a positive N (connect and register nodes
// up to N) or a negative -M (wait for M lines over all nodes); each order
// is answered with one byte on `out`.
[[noreturn]] void NodeEnds(int in, int out) {
  int64_t port = 0;
  if (read(in, &port, sizeof port) != sizeof port) _exit(1);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::unique_ptr<lib::TestPeer>> peers;
  for (int64_t order; read(in, &order, sizeof order) == sizeof order;) {
    if (order > 0) {
      for (int i = static_cast<int>(peers.size()); i < order; ++i) {
        peers.push_back(std::make_unique<lib::TestPeer>(static_cast<int>(port)));
        if (!peers.back()->valid()) _exit(1);
        (void)peers.back()->Write(fmt::format("{{\"Address\":\"N{}\",\"Message\":{{}}}}\n", i));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = peers.back()->fd();
        epoll_ctl(ep, EPOLL_CTL_ADD, ev.data.fd, &ev);
      }
    } else {
      CountLinesEpoll(ep, -order);
    }
    if (write(out, "k", 1) != 1) _exit(1);
  }
  _exit(0);
}

struct NodeEndsProcess {
  int to = -1;
  int from = -1;
  void Order(int64_t order) const {
    char k;
    if (write(to, &order, sizeof order) != sizeof order || read(from, &k, 1) != 1) {
      std::fprintf(stderr, "node ends gone\n");
      std::exit(1);
    }
  }
};

// Forked before any thread exists.
NodeEndsProcess StartNodeEnds() {
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) std::exit(1);
  if (fork() == 0) {
    // Our copies of the parent's ends, or the orders pipe never reaches its
    // end and this process outlives the run.
    close(down[1]);
    close(up[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    NodeEnds(down[0], up[1]);
  }
  close(down[0]);
  close(up[1]);
  return NodeEndsProcess{down[1], up[0]};
}

// Routed lines per second at fleets of every size in `stages`: one server
// with its own node ends per size, every fleet connected and registered
// first, then the rounds taken in turn over the fleets (round 1 of each,
// round 2 of each, ...), so that a change in the machine's load between
// rounds falls on every size alike; one row per round. The node ends count
// with epoll, so that their own cost does not grow with the number of
// sockets as poll's would.
void ScaleRounds(const std::vector<NodeEndsProcess>& ends, const std::string& gate,
                 const std::string& log, const std::vector<int>& stages, long lines, int rounds,
                 FILE* out) {
  struct Fleet {
    int links;
    server::Server* srv;
    std::unique_ptr<lib::TestPeer> web;
  };
  std::vector<Fleet> fleets;
  long registered = 0;
  for (size_t k = 0; k < stages.size(); ++k) {
    Fleet f{stages[k], StartServer(gate), nullptr};
    int64_t port = f.srv->NodePort();
    if (write(ends[k].to, &port, sizeof port) != sizeof port) std::exit(1);
    f.web = std::make_unique<lib::TestPeer>(f.srv->CommandPort());
    CountLines({f.web->fd()}, 1);  // the greeting
    ends[k].Order(f.links);
    registered += f.links;
    // Every registration named its connection and has been through the
    // gate, so no gate runs while the rounds are timed.
    for (;;) {
      size_t named = 0;
      for (const auto& id : f.srv->nodes().Ids()) named += !id.empty();
      if (named >= static_cast<size_t>(f.links) && CountInFile(log, "PHP вернул:") >= registered)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fleets.push_back(std::move(f));
  }
  for (int r = 1; r <= rounds; ++r) {
    for (size_t k = 0; k < fleets.size(); ++k) {
      const Fleet& f = fleets[k];
      std::thread acks([&] { CountLines({f.web->fd()}, lines); });
      auto start = Clock::now();
      std::thread writer([&] {
        for (long i = 0; i < lines; ++i) {
          (void)f.web->Write(JobLine(static_cast<int>(i % f.links), static_cast<int>(i)));
        }
      });
      ends[k].Order(-lines);
      double rate = lines / Seconds(start);
      writer.join();
      acks.join();
      std::fprintf(out, "| %d | %ld | %d | %.0f |\n", f.links, lines, r, rate);
      std::fflush(out);
    }
  }
}

// Lookups per second of `ids` in turn, by the registry and by a walk.
void LookupRounds(const std::vector<int>& stages, int rounds, FILE* out) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::exit(1);
  for (int stage : stages) {
    server::NodeRegistry reg;
    std::vector<std::pair<std::string, lib::ClientPtr>> list;  // the walk's list
    std::vector<std::string> ids;
    for (int i = 0; i < stage; ++i) {
      auto conn = std::make_shared<lib::TCPClientInfo>(
          std::make_shared<lib::TCPConn>(base::UniqueFd(fcntl(sv[0], F_DUPFD_CLOEXEC, 0))));
      reg.Add(conn);
      ids.push_back(fmt::format("{:032x}", 0x5eed0000ull + static_cast<unsigned>(i)));
      (void)reg.Name(conn, ids.back());
      list.emplace_back(ids.back(), conn);
    }
    constexpr long kLookups = 2000000;
    for (int r = 1; r <= rounds; ++r) {
      size_t found = 0;
      auto start = Clock::now();
      for (long i = 0; i < kLookups; ++i) found += reg.Find(ids[i % stage]) != nullptr;
      double indexed = kLookups / Seconds(start);
      const long walks = kLookups / std::max(1, stage / 100);
      start = Clock::now();
      for (long i = 0; i < walks; ++i) {
        const std::string& want = ids[i % stage];
        for (const auto& [id, conn] : list) {
          if (id == want) {
            ++found;
            break;
          }
        }
      }
      double walked = walks / Seconds(start);
      if (found == 0) std::exit(1);
      std::fprintf(out, "| %d | %d | %.0f | %.0f |\n", stage, r, indexed, walked);
      std::fflush(out);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s route|gate GATE TMPDIR [--nodes N] [--lines M]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1], gate = argv[2], tmp = argv[3];
  int nodes = 100;
  long lines = 100000;
  int rounds = 3;
  std::vector<int> stages = {100, 10000};
  for (int i = 4; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--nodes")) nodes = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--lines")) lines = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--stages")) {
      stages.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');) stages.push_back(std::stoi(item));
    }
  }
  // The node list the channel prints on every connect goes nowhere.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  FILE* out = fdopen(dup(2), "w");
  lib::LogSetFlushDelay(server::kLogFlushDelay);  // as the program does

  if (mode == "route") {
    std::string log = tmp + "/route.log";
    lib::LogInit(lib::kLogTimeFormat, log, false);
    server::Server* srv = StartServer(gate);
    double through = RouteThroughServer(srv, nodes, lines);
    lib::LogInit(lib::kLogTimeFormat, "/dev/null", false);
    server::Server* quiet = StartServer(gate);
    double through_quiet = RouteThroughServer(quiet, nodes, lines);
    double direct = RouteDirect(nodes, lines);
    std::fprintf(out, "| %d | %ld | %.0f | %.0f | %.0f | %.2f | %.2f |\n", nodes, lines, direct,
                 through, through_quiet, through / direct, through_quiet / direct);
  } else if (mode == "lookup") {
    LookupRounds(stages, rounds, out);
  } else if (mode == "scale") {
    // As the real server does: 10,000 connections make direct spawns slow.
    server::StartGateHelper().IgnoreError();  // without it gates are spawned directly
    // The nodes stay silent once registered: they must not be dropped while
    // the rest of the fleet connects.
    setenv("VELTO_NODE_LINE_DEADLINE_MS", "3600000", 1);
    std::vector<NodeEndsProcess> ends;
    for (size_t k = 0; k < stages.size(); ++k) ends.push_back(StartNodeEnds());
    std::string log = tmp + "/scale.log";
    lib::LogInit(lib::kLogTimeFormat, log, false);
    ScaleRounds(ends, gate, log, stages, lines, rounds, out);
  } else {
    std::string log = tmp + "/gate.log";
    lib::LogInit(lib::kLogTimeFormat, log, false);
    server::Server* srv = StartServer(gate);
    std::fprintf(out, "| %d | %ld | %.0f |\n", nodes, lines,
                 NodeLinesToGate(srv, log, nodes, lines));
  }
  std::fflush(out);
  _exit(0);
}
