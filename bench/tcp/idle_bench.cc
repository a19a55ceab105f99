// Memory per connection of one TCPServer holding many idle loopback
// connections, each sending one short line every --interval seconds. The
// client ends live in a child process, so the measured process holds only
// what a server would. RSS is read from /proc/self/statm before the first
// connection and after the last line of the last round has been handled.
//
// usage: tcp_idle_bench [--connections N] [--stack KIB] [--interval S] [--rounds R]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_rss.h"
#include "lib/tcp_server.h"

namespace {

// The client side: N connections, one line on each every interval.
[[noreturn]] void Clients(int port, int n, int interval_s, int rounds, int ready_fd, int stop_fd) {
  lib::RaiseFileLimit().IgnoreError();  // a low limit shows as failed connections
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    fds.push_back(fd);
  }
  int opened = static_cast<int>(fds.size());
  if (write(ready_fd, &opened, sizeof opened) != sizeof opened) _exit(1);
  const std::string line = "{\"Address\":\"node\",\"Message\":{\"Action\":\"ping\"}}\n";
  for (int r = 0; r < rounds; ++r) {
    if (r > 0) std::this_thread::sleep_for(std::chrono::seconds(interval_s));
    for (int fd : fds) {
      if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
    }
  }
  char c;
  (void)read(stop_fd, &c, 1);  // until the parent has measured
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 10000, stack_kib = 0, interval_s = 15, rounds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    int v = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--connections")) connections = v;
    if (!std::strcmp(argv[i], "--stack")) stack_kib = v;
    if (!std::strcmp(argv[i], "--interval")) interval_s = v;
    if (!std::strcmp(argv[i], "--rounds")) rounds = v;
  }
  auto limit = lib::RaiseFileLimit();
  if (!limit.ok() || *limit < connections + 100) {
    std::fprintf(stderr, "descriptor limit too low for %d connections\n", connections);
    return 1;
  }

  std::atomic<int> connected{0}, lines{0};
  lib::TCPServer server("127.0.0.1:0");
  if (stack_kib > 0) server.SetThreadStackSize(static_cast<size_t>(stack_kib) * 1024);
  server.OnNewTCPClientInfo([&](const lib::ClientPtr&) { ++connected; });
  server.OnNewMessage([&](const lib::ClientPtr&, const std::string&) { ++lines; });
  server.Start();
  if (base::Status st = server.Bind(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(stop[1]);
    Clients(server.Port(), connections, interval_s, rounds, ready[1], stop[0]);
  }
  close(ready[1]);
  close(stop[0]);

  std::thread loop([&] { server.Listen().IgnoreError(); });  // bound above
  // Let the accept thread settle before the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = bench::ProcessRssKiB();
  auto start = std::chrono::steady_clock::now();
  int opened = 0;
  if (read(ready[0], &opened, sizeof opened) != sizeof opened) return 1;
  while (connected.load() < opened || lines.load() < opened * rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  long after = bench::ProcessRssKiB();
  close(stop[1]);
  waitpid(child, nullptr, 0);

  size_t stack =
      stack_kib > 0 ? static_cast<size_t>(stack_kib) * 1024 : lib::TCPServer::kDefaultStackSize;
  std::printf("| %d | %zu KiB | %d x %d s | %ld | %ld | %.1f | %.1f |\n", opened, stack / 1024,
              rounds, interval_s, before, after, double(after - before) / opened, took.count());
  std::fflush(stdout);
  _exit(0);  // connection threads still block in their reads
}
