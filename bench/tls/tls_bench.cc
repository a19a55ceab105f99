// The node link's transport with and without TLS, one mode per run:
//
//   idle   N links, each sends one registration line and then stays idle;
//          RSS per link of the listening process (clients live in a child).
//   storm  N links opened at once by --threads client threads, as after a
//          server restart: handshakes per second and the time until every
//          link's first line has been read.
//   route  one link; the server writes --lines lines of --size bytes to it,
//          one Send each: lines per second of the transport alone.
//   forward the same lines routed as the command channel routes them: through
//          the server's node forwarder (its lane, the registry lookup, the
//          "Отправляю" log entry, written to --log as the server does).
//   command the whole route of the server: the lines come from a web
//          application's connection to the command channel, which logs and
//          acknowledges each, reads its address and hands it to the
//          forwarder (log in --log as above).
//
// usage: tls_bench MODE (--plain | --tls CERT KEY CA NODE_CERT NODE_KEY [--crl CRL])
//                  [--links N] [--threads T] [--lines L] [--size B] [--log FILE]
// Prints one Markdown table row.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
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
#include "lib/log.h"
#include "lib/tcp_server.h"
#include "lib/tls_context.h"
#include "server/channels/command_channel.h"
#include "server/channels/node_forwarder.h"
#include "server/channels/node_registry.h"
#include "server/server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  bool tls = false;
  lib::TlsFiles server, node;
  int links = 10000;
  int threads = 8;
  int lines = 200000;
  int size = 200;
  std::string log = "/dev/null";
};

double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The node end of one link: a socket and, with TLS, its session.
struct Link {
  int fd = -1;
  SSL* ssl = nullptr;
};

Link Dial(int port, SSL_CTX* ctx) {
  Link l;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0 || connect(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    _exit(1);
  }
  if (ctx != nullptr) {
    l.ssl = SSL_new(ctx);
    SSL_set_fd(l.ssl, l.fd);
    SSL_set1_host(l.ssl, "127.0.0.1");
    if (SSL_connect(l.ssl) != 1) {
      std::fprintf(stderr, "handshake: %s\n", lib::TlsErrorText("failed").c_str());
      _exit(1);
    }
  }
  return l;
}

void Send(const Link& l, const std::string& data) {
  int n = l.ssl != nullptr ? SSL_write(l.ssl, data.data(), static_cast<int>(data.size()))
                           : static_cast<int>(send(l.fd, data.data(), data.size(), MSG_NOSIGNAL));
  if (n != static_cast<int>(data.size())) _exit(1);
}

// Opens `n` links from `threads` threads, each sending its registration.
std::vector<Link> OpenLinks(int port, SSL_CTX* ctx, int n, int threads) {
  std::vector<Link> links(static_cast<size_t>(n));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = t; i < n; i += threads) {
        links[static_cast<size_t>(i)] = Dial(port, ctx);
        Send(links[static_cast<size_t>(i)], "{\"Address\":\"node-" + std::to_string(i) +
                                                "\",\"Message\":{\"Action\":\"register\"}}\n");
      }
    });
  }
  for (auto& th : pool) th.join();
  return links;
}

SSL_CTX* NodeContext(const Options& o) {
  if (!o.tls) return nullptr;
  auto ctx = lib::TlsContext::Load(lib::TlsContext::Side::kClient, o.node);
  if (!ctx.ok()) {
    std::fprintf(stderr, "%s\n", ctx.status().message().c_str());
    _exit(1);
  }
  // Kept for the child's whole life.
  return (new std::shared_ptr<lib::TlsContext>(*ctx))->get()->ctx();
}

// Runs `client` in a child process; it reports on `ready` and waits on `stop`.
template <typename Fn>
pid_t Child(Fn client, int* ready_read, int* stop_write) {
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) _exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(stop[1]);
    lib::RaiseFileLimit().status().IgnoreError();  // the parent has checked the limit
    client(ready[1]);
    char c;
    (void)!read(stop[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(stop[0]);
  *ready_read = ready[0];
  *stop_write = stop[1];
  return pid;
}

int Main(const Options& o) {
  // The transport logs every TLS connection; the log is not what is measured.
  lib::LogInit(lib::kLogTimeFormat, "/dev/null", false);
  auto limit = lib::RaiseFileLimit();
  if (!limit.ok() || *limit < o.links + 100) {
    std::fprintf(stderr, "descriptor limit too low for %d links\n", o.links);
    return 1;
  }
  std::shared_ptr<lib::TlsContext> server_ctx;
  if (o.tls) {
    auto ctx = lib::TlsContext::Load(lib::TlsContext::Side::kServer, o.server);
    if (!ctx.ok()) {
      std::fprintf(stderr, "%s\n", ctx.status().message().c_str());
      return 1;
    }
    server_ctx = *ctx;
  }
  std::atomic<int> registered{0};
  std::atomic<int64_t> first_connect_ns{0}, last_line_ns{0};
  std::vector<lib::ClientPtr> conns;
  std::mutex conns_mu;
  lib::TCPServer server("127.0.0.1:0");
  server.SetTls(o.tls ? lib::TlsMode::kRequire : lib::TlsMode::kOff, server_ctx);
  server.OnNewTCPClientInfo([&](const lib::ClientPtr& c) {
    int64_t now = Clock::now().time_since_epoch().count(), zero = 0;
    first_connect_ns.compare_exchange_strong(zero, now);
    std::lock_guard<std::mutex> lock(conns_mu);
    conns.push_back(c);
  });
  server.OnNewMessage([&](const lib::ClientPtr&, const std::string&) {
    last_line_ns = Clock::now().time_since_epoch().count();
    ++registered;
  });
  server.Start();
  if (base::Status st = server.Bind(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  std::thread([&] { server.Listen().IgnoreError(); }).detach();  // bound above
  const char* kind = o.tls ? "TLS 1.3" : "plaintext";

  if (o.mode == "route" || o.mode == "forward" || o.mode == "command") {
    int ready, stop;
    pid_t pid = Child(
        [&](int ready_fd) {
          Link l = OpenLinks(server.Port(), NodeContext(o), 1, 1)[0];
          std::vector<char> buf(64 * 1024);
          long want = static_cast<long>(o.lines) * o.size, got = 0;
          while (got < want) {
            int n = l.ssl != nullptr ? SSL_read(l.ssl, buf.data(), static_cast<int>(buf.size()))
                                     : static_cast<int>(recv(l.fd, buf.data(), buf.size(), 0));
            if (n <= 0) _exit(1);
            got += n;
          }
          (void)!write(ready_fd, "x", 1);
        },
        &ready, &stop);
    while (registered.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lib::ClientPtr node;
    {
      std::lock_guard<std::mutex> lock(conns_mu);
      node = conns[0];
    }
    std::string line(static_cast<size_t>(o.size - 1), 'r');
    line += '\n';
    server::NodeRegistry registry;
    std::unique_ptr<server::NodeForwarder> forwarder;
    server::Config cfg;
    cfg.VeltoCommandListen = "127.0.0.1:0";
    std::unique_ptr<server::CommandChannel> commands;
    if (o.mode != "route") {
      lib::LogSetFlushDelay(server::kLogFlushDelay);  // as the program does
      lib::LogInit(lib::kLogTimeFormat, o.log, false);
      registry.Add(node);
      if (!registry.Name(node, "node-1")) return 1;
    }
    if (o.mode == "forward") {
      // One node's lines all go through one lane, however many there are.
      forwarder = std::make_unique<server::NodeForwarder>(&registry, 1);
    }
    int web = -1;  // the web application's end of the command connection
    std::thread acks;
    if (o.mode == "command") {
      // A routed line as the web application sends it, of the same size.
      const std::string head = "{\"Address\":\"node-1\",\"Message\":{\"x\":\"";
      const std::string tail = "\"}}\n";
      line =
          head + std::string(static_cast<size_t>(o.size) - head.size() - tail.size(), 'r') + tail;
      commands = std::make_unique<server::CommandChannel>(cfg, &registry);
      if (!commands->Start().ok()) return 1;
      web = Dial(commands->Port(), nullptr).fd;
      // Every line is answered; the answers are read as they come so that
      // the channel never waits on a full socket.
      acks = std::thread([web, want = (o.lines + 1) * long(server::kCommandAck.size())] {
        std::vector<char> buf(64 * 1024);
        for (long got = 0; got < want;) {
          ssize_t n = recv(web, buf.data(), buf.size(), 0);
          if (n <= 0) _exit(1);
          got += n;
        }
      });
    }
    auto start = Clock::now();
    if (web >= 0) {
      // Written in pieces of many lines, as a busy web application's
      // connection delivers them.
      std::string chunk;
      for (int i = 0; i < o.lines;) {
        chunk.clear();
        for (; i < o.lines && chunk.size() < 64 * 1024; ++i) chunk += line;
        Send(Link{web, nullptr}, chunk);
      }
    }
    for (int i = 0; web < 0 && i < o.lines; ++i) {
      if (forwarder) {
        forwarder->Forward("node-1", line);
      } else if (!node->Send(line).ok()) {
        return 1;
      }
    }
    char c;
    if (read(ready, &c, 1) != 1) return 1;
    std::chrono::duration<double> took = Clock::now() - start;
    std::printf("| %s | %s | %d x %d B | %.0f | %.1f |\n", o.mode.c_str(), kind, o.lines, o.size,
                o.lines / took.count(), o.lines * double(o.size) / took.count() / 1e6);
    if (acks.joinable()) acks.join();
    close(stop);
    waitpid(pid, nullptr, 0);
    std::fflush(stdout);
    _exit(0);
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = bench::ProcessRssKiB();
  double cpu_before = CpuSeconds(RUSAGE_SELF);
  int ready, stop;
  pid_t pid = Child(
      [&](int ready_fd) {
        std::vector<Link> links = OpenLinks(server.Port(), NodeContext(o), o.links, o.threads);
        (void)!write(ready_fd, "x", 1);
      },
      &ready, &stop);
  char c;
  if (read(ready, &c, 1) != 1) return 1;
  while (registered.load() < o.links) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double all = std::chrono::duration<double>(Clock::duration(last_line_ns.load()) -
                                             Clock::duration(first_connect_ns.load()))
                   .count();
  if (o.mode == "idle") {
    // Idle links give their record buffers back; let the last ones settle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = bench::ProcessRssKiB();
    struct mallinfo2 mi = mallinfo2();
    std::printf("| idle | %s | %d | %ld | %ld | %.1f | %.1f | %.1f | %.1f |\n", kind, o.links,
                before, after, double(after - before) / o.links,
                double(mi.uordblks) / 1024 / o.links, double(mi.fordblks) / 1024 / o.links,
                double(mi.arena + mi.hblkhd) / 1024 / o.links);
  } else {
    double server_cpu = CpuSeconds(RUSAGE_SELF) - cpu_before;
    close(stop);
    waitpid(pid, nullptr, 0);
    double client_cpu = CpuSeconds(RUSAGE_CHILDREN);
    std::printf("| storm | %s | %d | %d | %.2f | %.0f | %.0f | %.0f |\n", kind, o.links, o.threads,
                all, o.links / all, server_cpu * 1e6 / o.links, client_cpu * 1e6 / o.links);
    std::fflush(stdout);
    _exit(0);
  }
  std::fflush(stdout);
  close(stop);
  waitpid(pid, nullptr, 0);
  _exit(0);  // connection threads still block in their reads
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 3) {
    std::fprintf(
        stderr,
        "usage: tls_bench idle|storm|route|forward|command --plain|--tls CERT KEY CA NCERT NKEY "
        "...\n");
    return 2;
  }
  o.mode = argv[1];
  int i = 2;
  if (!std::strcmp(argv[i], "--tls") && i + 5 < argc) {
    o.tls = true;
    o.server = {argv[i + 1], argv[i + 2], argv[i + 3], ""};
    o.node = {argv[i + 4], argv[i + 5], argv[i + 3], ""};
    i += 6;
    // The server checks node certificates against the revocation list, as
    // a fleet's server does.
    if (i + 1 < argc && !std::strcmp(argv[i], "--crl")) {
      o.server.crl = argv[i + 1];
      i += 2;
    }
  } else {
    ++i;
  }
  for (; i + 1 < argc; i += 2) {
    int v = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--links")) o.links = v;
    if (!std::strcmp(argv[i], "--threads")) o.threads = v;
    if (!std::strcmp(argv[i], "--lines")) o.lines = v;
    if (!std::strcmp(argv[i], "--size")) o.size = v;
    if (!std::strcmp(argv[i], "--log")) o.log = argv[i + 1];
  }
  return Main(o);
}
