#include "tests/reliability/server_fixture.h"

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

extern char** environ;

namespace reliability {

using testing_util::ReadFile;
using testing_util::WriteFile;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

ServerFixture::~ServerFixture() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ServerFixture::Start(const std::string& gate, const std::string& extra_ini) {
  if (!pg_.Start() || !pg_.CreateUser("velto", "secret")) {
    error_ = "cluster: " + pg_.error();
    return false;
  }
  if (pg_.Psql("INSERT INTO host(is_online) VALUES (true), (true)") != "") {
    error_ = "cluster: no host table";
    return false;
  }
  const std::string www = dir_.File("www");
  std::filesystem::create_directories(www + "/www/veltos/var/config");
  std::filesystem::create_directories(www + "/www/veltos/var/log");
  WriteFile(www + "/www/veltos/var/config/config.ini",
            "[database]\nhost=127.0.0.1:" + std::to_string(pg_.port()) +
                "\nname=postgres\nusername=velto\npassword=secret\n");
  node_port_ = testing_util::PickFreePort();
  command_port_ = testing_util::PickFreePort();
  const std::string gate_cmd =
      gate.empty() ? testing_util::SourcePath("tests/reliability/testdata/fault_gate.sh") : gate;
  WriteFile(dir_.File("VeltoServer.ini"),
            "[application]\nLogFileName=" + dir_.File("server.log") +
                "\nVeltoServerListen=127.0.0.1:" + std::to_string(node_port_) +
                "\nVeltoCommandListen=127.0.0.1:" + std::to_string(command_port_) +
                "\nVeltoGateCmd=" + gate_cmd + "\n" + extra_ini);
  const std::string script =
      "cd " + dir_.path() + " && VELTO_WWW_ROOT=" + www + " VELTO_TEST_GATE_LOG=" +
      dir_.File("gate") + " VELTO_FAULT_GATE_NEXT=" +
      testing_util::SourcePath("server/testdata/test_gate.sh") + " exec " +
      testing_util::BinPath("VeltoServer") + " >" + dir_.File("stdout") + " 2>&1";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    pid_ = -1;
    error_ = "spawn";
    return false;
  }
  using namespace std::chrono_literals;
  if (!testing_util::WaitForPort(node_port_, 30s) || !testing_util::WaitForPort(command_port_, 30s)) {
    error_ = "listeners: " + Stdout();
    return false;
  }
  return true;
}

int ServerFixture::Wait(std::chrono::milliseconds timeout) {
  int st = 0;
  if (!testing_util::WaitUntil([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, timeout)) {
    return -1;
  }
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::vector<std::string> ServerFixture::Payloads() const {
  std::vector<std::string> out;
  const std::string gate = ReadFile(dir_.File("gate"));
  for (size_t at = gate.find("payload="); at != std::string::npos; at = gate.find("payload=", at)) {
    size_t end = gate.find("<END>\n", at);
    if (end == std::string::npos) break;
    out.push_back(gate.substr(at + 8, end - at - 8));
    at = end;
  }
  return out;
}

bool ServerFixture::WaitPayload(const std::string& what, std::chrono::milliseconds timeout) const {
  return testing_util::WaitUntil(
      [&] {
        for (const std::string& p : Payloads()) {
          if (p.find(what) != std::string::npos) return true;
        }
        return false;
      },
      timeout);
}

}  // namespace reliability
