#include "lib/testing/server_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace testing_util {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

ServerFixture::ServerFixture() : own_dir_(std::make_unique<TempDir>()), dir_(own_dir_->path()) {}

bool ServerFixture::Fail(std::string what) {
  error_ = std::move(what);
  return false;
}

bool ServerFixture::Prepare(const Options& options) {
  if (!pg_.Start() || !pg_.CreateUser("velto", "secret")) return Fail("cluster: " + pg_.error());
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  std::filesystem::create_directories(www() + "/www/veltos/var/config", ec);
  std::filesystem::create_directories(www() + "/www/veltos/var/log", ec);
  if (ec) return Fail("web root: " + ec.message());
  WriteFile(www() + "/www/veltos/var/config/config.ini",
            "[database]\nhost=127.0.0.1:" + std::to_string(pg_.port()) +
                "\nname=postgres\nusername=velto\npassword=secret\n");
  node_port_ = PickFreePort();
  command_port_ = PickFreePort();
  WriteConfig(options);
  return true;
}

void ServerFixture::WriteConfig(const Options& options) {
  const std::string gate =
      options.gate.empty() ? SourcePath("server/testdata/test_gate.sh") : options.gate;
  const bool unix_socket = options.command_listen.starts_with("unix:");
  command_socket_ = unix_socket ? options.command_listen.substr(5) : "";
  const std::string command = options.command_listen.empty()
                                  ? "127.0.0.1:" + std::to_string(command_port_)
                                  : options.command_listen;
  WriteFile(File("VeltoServer.ini"),
            "[application]\nLogFileName=" + File("server.log") + "\nVeltoServerListen=127.0.0.1:" +
                std::to_string(node_port_) + "\nVeltoCommandListen=" + command +
                "\nVeltoGateCmd=" + gate + "\n" + options.extra_ini);
  extra_env_ = options.extra_env;
}

int ServerFixture::RunToExit(std::chrono::milliseconds timeout) {
  Kill();
  if (!Spawn()) return -1;
  int status = Wait(timeout);
  if (status < 0) Kill();
  return status;
}

bool ServerFixture::StartServer() {
  Kill();
  // A socket file left by a killed run must not pass for the new listener.
  if (!command_socket_.empty()) unlink(command_socket_.c_str());
  if (!Spawn()) return false;
  using namespace std::chrono_literals;
  const bool up =
      WaitForPort(node_port_, 30s) &&
      (command_socket_.empty()
           ? WaitForPort(command_port_, 30s)
           : WaitUntil([&] { return access(command_socket_.c_str(), F_OK) == 0; }, 30s));
  if (!up) return Fail("listeners: " + Stdout());
  return true;
}

bool ServerFixture::Spawn() {
  // Runs in the fixture's directory, where it finds its VeltoServer.ini.
  const std::string script = "cd " + dir_ + " && VELTO_WWW_ROOT=" + www() +
                             " VELTO_TEST_GATE_LOG=" + File("gate") + " " + extra_env_ + " exec " +
                             BinPath("VeltoServer") + " >>" + File("stdout") + " 2>&1";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    pid_ = -1;
    return Fail("spawn VeltoServer");
  }
  return true;
}

void ServerFixture::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void ServerFixture::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int ServerFixture::Wait(std::chrono::milliseconds timeout) {
  int st = 0;
  if (pid_ <= 0 || !WaitUntil([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, timeout)) {
    return -1;
  }
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::vector<std::string> ServerFixture::Payloads() const {
  std::vector<std::string> out;
  const std::string gate = GateRecord();
  for (size_t at = gate.find("payload="); at != std::string::npos; at = gate.find("payload=", at)) {
    size_t end = gate.find("<END>\n", at);
    if (end == std::string::npos) break;
    out.push_back(gate.substr(at + 8, end - at - 8));
    at = end;
  }
  return out;
}

bool ServerFixture::WaitLog(const std::string& what, size_t times,
                            std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Count(Log(), what) >= times; }, timeout);
}

bool ServerFixture::WaitPayload(const std::string& what, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        for (const std::string& p : Payloads()) {
          if (p.find(what) != std::string::npos) return true;
        }
        return false;
      },
      timeout);
}

}  // namespace testing_util
