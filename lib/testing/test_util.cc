#include "lib/testing/test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef VELTO_BINARY_DIR
#error "VELTO_BINARY_DIR must be defined"
#endif

namespace testing_util {

namespace {

// Whether `port` can be bound on 127.0.0.1 now (0: the kernel's choice,
// returned through `port`).
bool BindsNow(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(*port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  socklen_t len = sizeof a;
  if (ok && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) *port = ntohs(a.sin_port);
  close(fd);
  return ok;
}

}  // namespace

int PickFreePort() {
  // Below the range the kernel hands out to outgoing connections and to
  // binds of port 0: a test that opens thousands of connections beside this
  // one cannot take the port between its pick and its use.
  const std::string range = ReadFile("/proc/sys/net/ipv4/ip_local_port_range");
  const int low = range.empty() ? 32768 : std::atoi(range.c_str());
  if (low > 12000) {
    static std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> dist(10000, low - 1);
    for (int i = 0; i < 100; ++i) {
      int port = dist(gen);
      if (BindsNow(&port)) return port;
    }
  }
  int port = 0;
  if (!BindsNow(&port)) throw std::runtime_error("bind to port 0 failed");
  return port;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [port] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
      },
      timeout);
}

TempDir::TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/velto-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

std::string BinPath(const std::string& name) {
  return std::string(VELTO_BINARY_DIR) + "/bin/" + name;
}

std::string SourcePath(const std::string& rel) { return std::string(VELTO_SOURCE_DIR) + "/" + rel; }

bool IsRoot() { return geteuid() == 0; }

}  // namespace testing_util

namespace testing_util {

int RunShell(const std::string& command, std::string* output) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = pclose(p);
  if (output != nullptr) *output = text;
  return rc;
}

}  // namespace testing_util
