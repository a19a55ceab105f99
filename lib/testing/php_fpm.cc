#include "lib/testing/php_fpm.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "lib/testing/test_util.h"

extern char** environ;

namespace testing_util {
namespace {

constexpr const char* kFpm = "/usr/sbin/php-fpm8.2";

bool Connectable(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
  close(fd);
  return ok;
}

}  // namespace

PhpFpm::PhpFpm(int workers) : workers_(workers) {
  char tmpl[] = "/tmp/velto-fpm-XXXXXX";
  dir_ = mkdtemp(tmpl);
  socket_ = dir_ + "/pool.sock";
}

PhpFpm::~PhpFpm() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool PhpFpm::Available() { return access(kFpm, X_OK) == 0; }

bool PhpFpm::Start() {
  if (pid_ > 0) return true;
  std::string conf =
      "[global]\nerror_log = " + dir_ +
      "/fpm.log\ndaemonize = no\n"
      "pid = " +
      dir_ + "/fpm.pid\n\n[gate]\nlisten = " + socket_ +
      "\nlisten.backlog = 4096\npm = static\npm.max_children = " + std::to_string(workers_) +
      "\nclear_env = no\n";
  if (geteuid() == 0) conf += "user = root\ngroup = root\n";
  WriteFile(dir_ + "/fpm.conf", conf);
  std::vector<std::string> args = {kFpm, "--nodaemonize", "--fpm-config", dir_ + "/fpm.conf"};
  if (geteuid() == 0) args.push_back("--allow-to-run-as-root");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, kFpm, nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  return WaitUntil([&] { return Connectable(socket_); });
}

void PhpFpm::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string PhpFpm::Log() const { return ReadFile(dir_ + "/fpm.log"); }

}  // namespace testing_util
