// Gate calls per second: a bare posix_spawn + waitpid loop of the trivial
// gate from this process (what spawning costs here), the server's captured
// run spawning directly and through the gate helper, and the full SendToPHP
// (choosing between the two as the server does) with its log lines written
// to a file. With
// --connections N, N idle loopback connections are held open by a listener
// in this process first, as a loaded server would.
//
// usage: gate_bench GATE_PROGRAM LOG_FILE [--calls N] [--connections N] [--threads N]
// (--threads: that many callers at once, as several node connections are)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "lib/tcp_server.h"
#include "server/gate.h"
#include "server/gate_spawn.h"

extern char** environ;

namespace {

// Calls per second of each method, measured in interleaved rounds so that
// a change in the machine's load affects every method alike.
std::vector<double> Rates(int calls, int threads,
                          const std::vector<std::function<void()>>& methods) {
  constexpr int kRounds = 20;
  int per_round = std::max(1, calls / kRounds / threads);
  std::vector<std::chrono::duration<double>> spent(methods.size());
  for (int round = 0; round < kRounds; ++round) {
    for (size_t m = 0; m < methods.size(); ++m) {
      auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
          for (int i = 0; i < per_round; ++i) methods[m]();
        });
      }
      for (auto& w : workers) w.join();
      spent[m] += std::chrono::steady_clock::now() - start;
    }
  }
  std::vector<double> rates;
  for (auto& d : spent) rates.push_back(per_round * threads * kRounds / d.count());
  return rates;
}

// Idle client sockets to `server`; returns how many connected.
int OpenIdle(lib::TCPServer& server, int n, std::vector<int>& fds) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(server.Port()));
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return static_cast<int>(fds.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s GATE LOG_FILE [--calls N] [--connections N]\n", argv[0]);
    return 2;
  }
  std::string gate = argv[1];
  std::string log_file = argv[2];
  int calls = 2000, connections = 0, threads = 1;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--connections") == 0) connections = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::max(1, std::atoi(argv[i + 1]));
  }

  // Forked first, while this process is small, as the server does.
  if (!server::StartGateHelper().ok()) return 1;

  // The client ends live in a child process, so this process holds one
  // descriptor per connection, as the server does.
  lib::TCPServer listener("127.0.0.1:0");
  pid_t holder = -1;
  if (connections > 0) {
    lib::RaiseFileLimit().IgnoreError();  // a low limit shows as refused connections
    listener.SetThreadStackSize(64 * 1024);
    listener.Start();
    if (!listener.Bind().ok()) return 1;
    int report[2];
    if (pipe(report) != 0) return 1;
    holder = fork();
    if (holder == 0) {
      lib::RaiseFileLimit().IgnoreError();  // as above
      std::vector<int> idle;
      int got = OpenIdle(listener, connections, idle);
      (void)!write(report[1], &got, sizeof got);
      pause();
      _exit(0);
    }
    close(report[1]);
    std::thread([&] { listener.Listen().IgnoreError(); }).detach();  // bound above
    int got = 0;
    (void)!read(report[0], &got, sizeof got);
    close(report[0]);
    // Give the accept loop time to take them all before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    connections = got;
  }

  std::vector<char*> args{gate.data(), nullptr};
  posix_spawn_file_actions_t to_null;
  posix_spawn_file_actions_init(&to_null);
  posix_spawn_file_actions_addopen(&to_null, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto bare = [&] {
    pid_t pid;
    if (posix_spawn(&pid, gate.c_str(), &to_null, nullptr, args.data(), environ) == 0) {
      int st;
      waitpid(pid, &st, 0);
    }
  };
  auto captured = [&] { (void)server::RunGateCaptured(gate, {"message", "receive", "eA=="}); };
  auto direct = [&] {
    server::UseGateHelperForTest(server::GateHelperUse::kNever);
    captured();
  };
  auto helper = [&] {
    server::UseGateHelperForTest(server::GateHelperUse::kAlways);
    captured();
  };
  auto send = [&] {
    server::UseGateHelperForTest(server::GateHelperUse::kAuto);
    server::SendToPHP(gate, "eyJBZGRyZXNzIjoibjEifQo=");
  };
  lib::LogInit(lib::kLogTimeFormat, log_file, false);
  std::vector<double> r = Rates(calls, threads, {bare, direct, helper, send});

  std::printf("| %d | %d | %d | %.0f | %.0f | %.2f | %.0f | %.2f | %.0f | %.2f |\n", connections,
              threads, calls, r[0], r[1], r[1] / r[0], r[2], r[2] / r[0], r[3], r[3] / r[0]);
  if (holder > 0) {
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
  return 0;
}
