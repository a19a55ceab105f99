// VeltoServer, VeltoNode and a host agent as real processes: the node's
// link, hub and jobs seen from the web application's side (the test gate's
// record of every line the server hands on) and from a host agent's side.
//
// Each test runs in private mount and network namespaces of its own: a veth
// pair gives the node the private address it waits for, the machine
// identifier files are bind-mounted test copies, and the node runs in a pid
// namespace of its own so that "launcher + 2" can only name its own
// processes. The node's pauses are the real ones (5 s, 10 s, 15 s), so the
// cases are kept apart to run in parallel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "lib/base/base64.h"
#include "lib/base/net.h"
#include "lib/tcp_test_peer.h"
#include "lib/testing/server_fixture.h"
#include "lib/testing/test_pki.h"
#include "lib/testing/test_util.h"

extern char** environ;

namespace node {
namespace {

using namespace std::chrono_literals;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WaitUntil;
using testing_util::WriteFile;

constexpr char kNodeId[] = "0e2e00000000000000000000000000a1";
const std::string kRegister = std::string(R"({"Address":")") + kNodeId + R"(","Message":{"Ip":")";

// A child process run through /bin/sh -c; killed and reaped on destruction.
class Child {
 public:
  explicit Child(const std::string& script) {
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
  }
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The exit status once the child has ended within `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    std::optional<int> code;
    WaitUntil(
        [&] {
          int st = 0;
          if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
          code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          pid_ = -1;
          return true;
        },
        timeout);
    return code;
  }

 private:
  pid_t pid_ = -1;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_util::IsRoot() || !testing_util::PgCluster::Available()) {
      GTEST_SKIP() << "needs root and PostgreSQL";
    }
    ASSERT_TRUE(EnterSandbox()) << sandbox_error_;
    ASSERT_TRUE(server_.Prepare()) << server_.error();
    hub_port_ = testing_util::PickFreePort();
    std::filesystem::create_directories(dir_.File("node"));
    WriteNodeIni("");
    std::filesystem::create_directories(dir_.File("velto/run"));
    std::filesystem::create_directories(dir_.File("velto/bin"));
    for (const char* prog : {"jail", "job.run"}) {
      std::filesystem::copy_file(testing_util::SourcePath(std::string("examples/bin/") + prog),
                                 dir_.File(std::string("velto/bin/") + prog));
    }
  }

  // VeltoNode.ini with `extra` lines at the end of its section.
  void WriteNodeIni(const std::string& extra) {
    WriteFile(dir_.File("node/VeltoNode.ini"),
              "[application]\nLogFileName=" + dir_.File("node/node.log") +
                  "\nVeltoServerAddress=127.0.0.1\nVeltoServerPort=" +
                  std::to_string(server_.node_port()) +
                  "\nVeltoNodeListen=127.0.0.1:" + std::to_string(hub_port_) +
                  "\nVeltoRoot=" + dir_.File("velto") + "\nTCPPingCheck=1\n" + extra);
  }

  // Private mount and network namespaces for this test process and every
  // process it starts.
  bool EnterSandbox() {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return Fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("mount");
    if (system("ip link set lo up && ip link add v0 type veth peer name v1 && "
               "ip addr add 10.8.0.1/16 dev v0 && ip link set v0 up && ip link set v1 up") != 0) {
      return Fail("ip");
    }
    WriteFile(dir_.File("machine-id"), std::string(kNodeId) + "\n", 0444);
    // Both copies of the identifier agree, so the node writes neither.
    for (const char* target : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      if (!std::filesystem::exists(target)) {
        // No file to bind over: a private overlay of its directory takes
        // the copy, and the real directory stays untouched.
        std::string parent = std::filesystem::path(target).parent_path();
        if (!std::filesystem::exists(parent)) continue;
        std::string layer = dir_.File("overlay" + std::to_string(overlays_++));
        std::filesystem::create_directories(layer + "/upper");
        std::filesystem::create_directories(layer + "/work");
        std::string options =
            "lowerdir=" + parent + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
        if (mount("overlay", parent.c_str(), "overlay", 0, options.c_str()) != 0) {
          return Fail("overlay");
        }
        WriteFile(target, std::string(kNodeId) + "\n", 0444);
        continue;
      }
      if (mount(dir_.File("machine-id").c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
        return Fail("bind");
      }
    }
    return true;
  }
  bool Fail(const char* what) {
    sandbox_error_ = std::string(what) + ": " + strerror(errno);
    return false;
  }

  void StartServer() { ASSERT_TRUE(server_.StartServer()) << server_.error(); }
  void StartNode() {
    // Screen's sockets go to a directory of the test's own.
    std::filesystem::create_directories(dir_.File("screens"));
    std::filesystem::permissions(dir_.File("screens"), std::filesystem::perms::owner_all);
    node_ = std::make_unique<Child>(
        "cd " + dir_.File("node") + " && SCREENDIR=" + dir_.File("screens") +
        " exec unshare -p -f --mount-proc --kill-child " + testing_util::BinPath("VeltoNode") +
        " >" + dir_.File("node/stdout") + " 2>&1");
  }
  // Kills the node and waits until its hub port can be bound again, so that
  // a node started next can listen on it. The wrapper's end only starts the
  // node's end, and a node whose main thread already shows as a zombie may
  // still have threads ending that hold its descriptors.
  void KillNode() {
    pid_t pid = NodePid();
    node_->Kill();
    if (pid > 0) kill(pid, SIGKILL);
    EXPECT_TRUE(WaitUntil(
        [&] { return base::ListenTcp("127.0.0.1:" + std::to_string(hub_port_)).ok(); }, 10s));
  }
  // The node process itself (the child of the pid-namespace wrapper).
  pid_t NodePid() {
    std::string kids = ReadFile("/proc/" + std::to_string(node_->pid()) + "/task/" +
                                std::to_string(node_->pid()) + "/children");
    return kids.empty() ? -1 : std::stoi(kids);
  }

  // Writes a line on the web application's command connection.
  void Command(const std::string& line) {
    if (!web_ || !web_->valid()) web_ = std::make_unique<lib::TestPeer>(server_.command_port());
    ASSERT_TRUE(web_->Write(line + "\n"));
  }
  void Permit() {
    Command(std::string(R"({"Address":")") + kNodeId +
            R"(","Message":{"status":{"is_lock":false}}})");
  }
  void SendJob(const std::string& id, const std::string& commands) {
    nlohmann::json j = {
        {"Address", kNodeId},
        {"Message",
         {{"job", {{"id", id}, {"template", "e2e"}, {"commands", commands}, {"params", ""}}}}}};
    Command(j.dump());
  }

  // Both programs up and the node registered with the server.
  void StartRegistered() {
    StartServer();
    StartNode();
    ASSERT_TRUE(WaitPayload({kRegister}, 30s)) << Diagnostics();
  }
  // Sends job `id` and waits for its "statusjob".
  void StartJob(const std::string& id, const std::string& commands) {
    SendJob(id, commands);
    ASSERT_TRUE(WaitPayload({R"("Action":"statusjob","job_id":")" + id + "\""}, 10s))
        << Diagnostics();
  }

  // Index of the first payload at or after `from` holding every text of
  // `parts`, waiting up to `timeout`.
  std::optional<size_t> WaitPayload(std::vector<std::string> parts,
                                    std::chrono::milliseconds timeout, size_t from = 0) {
    std::optional<size_t> found;
    WaitUntil(
        [&] {
          auto p = server_.Payloads();
          for (size_t i = from; i < p.size(); ++i) {
            bool all = true;
            for (const auto& part : parts) all = all && p[i].find(part) != std::string::npos;
            if (all) {
              found = i;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  static std::string Result(const std::string& id, const std::string& status) {
    return R"("Action":"resultjob","job_id":")" + id + R"(","status":")" + status + "\"";
  }
  std::string NodeLog() { return ReadFile(dir_.File("node/node.log")); }
  std::string Diagnostics() {
    return "node log:\n" + NodeLog() + "\ngate:\n" + server_.GateRecord();
  }

  TempDir dir_;
  std::string sandbox_error_;
  int overlays_ = 0;
  int hub_port_ = 0;
  std::unique_ptr<lib::TestPeer> web_;
  // Destroyed first: the node, then the server.
  testing_util::ServerFixture server_{dir_.File("srv")};
  std::unique_ptr<Child> node_;
};

TEST_F(EndToEnd, RegistersRelaysHostsAndRegistersAgainAfterServerRestart) {
  StartServer();
  StartNode();
  ASSERT_TRUE(WaitPayload({kRegister, "10.8.0.1/16", R"("Action":"register")"}, 30s))
      << Diagnostics();

  // Before the permission the hub closes host connections at once.
  lib::TestPeer early(hub_port_);
  EXPECT_TRUE(early.WaitClosed(5s));

  Permit();
  ASSERT_TRUE(WaitPayload({R"("Action":"getjob")"}, 10s)) << Diagnostics();
  std::unique_ptr<lib::TestPeer> host;
  ASSERT_TRUE(WaitUntil([&] {
    host = std::make_unique<lib::TestPeer>(hub_port_);
    return host->valid() && host->Write(R"({"Address":"h1","Message":{"Action":"register"}})"
                                        "\n");
  }));
  ASSERT_TRUE(WaitPayload({std::string(R"({"Address":")") + kNodeId +
                           R"(","Frame":{"Address":"h1","Message":{"Action":"register"}}})"},
                          10s))
      << Diagnostics();

  const std::string down = R"({"Address":"h1","Message":{"Action":"ping"}})";
  Command(std::string(R"({"Address":")") + kNodeId + R"(","Frame":)" + down + "}");
  EXPECT_EQ(host->ReadLine(10s), down + "\n");

  host->Close();
  ASSERT_TRUE(WaitPayload({std::string(R"({"Address":")") + kNodeId +
                           R"(","Frame":{"Address":"h1","Message":{"Action":"disconnect"}}})"},
                          10s))
      << Diagnostics();

  size_t before = server_.Payloads().size();
  server_.Kill();
  web_.reset();
  StartServer();
  EXPECT_TRUE(WaitPayload({kRegister, R"("Action":"register")"}, 30s, before)) << Diagnostics();
  EXPECT_NE(NodeLog().find("Попытка подключения к VeltoServer...(переподключение)"),
            std::string::npos);
}

TEST_F(EndToEnd, JobRunsUnderScreenAndReportsItsOutputAndExitCode) {
  StartRegistered();
  Permit();
  ASSERT_TRUE(WaitPayload({R"("Action":"getjob")"}, 10s));
  SendJob("e2e-run", "echo start; sleep 7; echo end; exit 3");

  auto status = WaitPayload({R"("Action":"statusjob","job_id":"e2e-run","status":"3")"}, 10s);
  ASSERT_TRUE(status) << Diagnostics();
  // The running report carries the log so far.
  auto running = WaitPayload({Result("e2e-run", "3"), R"("code":"0")",
                              "\"result\":\"" + base::Base64Encode("start\n") + "\""},
                             10s, *status);
  ASSERT_TRUE(running) << Diagnostics();
  auto final_line = WaitPayload({Result("e2e-run", "5"), R"("code":"3")",
                                 "\"result\":\"" + base::Base64Encode("start\nend\n") + "\""},
                                30s, *running);
  ASSERT_TRUE(final_line) << Diagnostics();
  auto done = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitPayload({R"("Action":"getjob")"}, 25s, *final_line + 1)) << Diagnostics();
  EXPECT_GE(std::chrono::steady_clock::now() - done, 13s);
  EXPECT_TRUE(std::filesystem::exists(dir_.File("velto/run/e2e-run.sended")));
  EXPECT_EQ(ReadFile(dir_.File("velto/run/e2e-run.res")), "3\n");
}

TEST_F(EndToEnd, CancelKillsTheJobAndReportsStatusSix) {
  StartRegistered();
  StartJob("e2e-cancel", "echo begun; sleep 60");
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(dir_.File("velto/run/e2e-cancel.log")) == "begun\n"; }));
  auto cancelled_at = std::chrono::steady_clock::now();
  Command(std::string(R"({"Address":")") + kNodeId +
          R"(","Message":{"status":{"job_cancel":"e2e-cancel"}}})");
  auto own = WaitPayload({Result("e2e-cancel", "5")}, 15s);
  ASSERT_TRUE(own) << Diagnostics();
  auto six = WaitPayload({Result("e2e-cancel", "6"), R"("code":"1")"}, 20s);
  ASSERT_TRUE(six) << Diagnostics();
  EXPECT_GT(*six, *own);
  EXPECT_GE(std::chrono::steady_clock::now() - cancelled_at, 9s);
  std::string log = NodeLog();
  const std::string kill = "KILL PROC: ";
  size_t first = log.find(kill);
  ASSERT_NE(first, std::string::npos) << log;
  size_t second = log.find(kill, first + 1);
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_EQ(std::stoi(log.substr(second + kill.size())),
            std::stoi(log.substr(first + kill.size())) + 2);
  EXPECT_TRUE(std::filesystem::exists(dir_.File("velto/run/e2e-cancel.canceled")));
}

TEST_F(EndToEnd, ResultOfAJobFinishedWhileTheServerWasDownArrivesAfterReconnect) {
  StartRegistered();
  StartJob("e2e-down", "sleep 3; echo survived");
  server_.Kill();
  web_.reset();
  // The job ends while the link is down; its reports wait for the link.
  ASSERT_TRUE(
      WaitUntil([&] { return std::filesystem::exists(dir_.File("velto/run/e2e-down.res")); }, 30s));
  size_t before = server_.Payloads().size();
  StartServer();
  // Lines held back while offline may go out during the registration pause,
  // ahead of the registration itself.
  EXPECT_TRUE(WaitPayload({kRegister}, 30s, before)) << Diagnostics();
  EXPECT_TRUE(WaitPayload(
      {Result("e2e-down", "4"), "\"result\":\"" + base::Base64Encode("survived\n") + "\""}, 30s,
      before))
      << Diagnostics();
  EXPECT_TRUE(
      WaitUntil([&] { return std::filesystem::exists(dir_.File("velto/run/e2e-down.sended")); }));
}

TEST_F(EndToEnd, TerminationResendsEveryUncancelledJobAndExitsZero) {
  StartRegistered();
  SendJob("e2e-t1", "echo one");
  SendJob("e2e-t2", "echo two; exit 1");
  auto r1 = WaitPayload({Result("e2e-t1", "4")}, 20s);
  auto r2 = WaitPayload({Result("e2e-t2", "5")}, 20s);
  ASSERT_TRUE(r1 && r2) << Diagnostics();
  size_t before = server_.Payloads().size();
  pid_t pid = NodePid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(WaitPayload({Result("e2e-t1", "4")}, 10s, before)) << Diagnostics();
  EXPECT_TRUE(WaitPayload({Result("e2e-t2", "5")}, 10s, before)) << Diagnostics();
  EXPECT_EQ(node_->WaitExit(30s), 0) << Diagnostics();
  EXPECT_NE(NodeLog().find("Остановка сервиса VeltoNode"), std::string::npos);
}

TEST_F(EndToEnd, TlsLinkRefusesAServerOfAnotherNameThenCarriesTheNodeIdentity) {
  testing_util::TestPki pki;
  ASSERT_TRUE(pki.ok() && pki.Issue(kNodeId)) << pki.error();
  const std::string socket = dir_.File("command.sock");
  server_.WriteConfig({.extra_ini = "VeltoTLS=require\nVeltoTLSCert=" + pki.server_cert() +
                                    "\nVeltoTLSKey=" + pki.server_key() +
                                    "\nVeltoTLSCA=" + pki.ca() + "\n",
                       .command_listen = "unix:" + socket});
  StartServer();
  const std::string tls = "VeltoTLSCert=" + pki.node_cert(kNodeId) +
                          "\nVeltoTLSKey=" + pki.node_key(kNodeId) + "\nVeltoTLSCA=" + pki.ca() +
                          "\n";

  // The server's certificate names 127.0.0.1 and localhost, not this.
  WriteNodeIni(tls + "VeltoTLSServerName=velto.example\n");
  StartNode();
  ASSERT_TRUE(WaitUntil(
      [&] { return testing_util::Count(NodeLog(), "Попытка подключения к VeltoServer") >= 3; },
      20s))
      << Diagnostics();
  EXPECT_EQ(testing_util::Count(NodeLog(), "VeltoServer unreachable: "), 1u) << NodeLog();
  EXPECT_NE(NodeLog().find("hostname mismatch"), std::string::npos) << NodeLog();
  EXPECT_TRUE(server_.Payloads().empty()) << server_.GateRecord();
  KillNode();

  WriteNodeIni(tls);
  StartNode();
  ASSERT_TRUE(WaitPayload({kRegister, R"("Action":"register")"}, 30s)) << Diagnostics();
  EXPECT_NE(server_.GateRecord().find(std::string("peer=") + kNodeId + "\n"), std::string::npos);
  lib::TestPeer web(socket);
  ASSERT_EQ(web.ReadLine(), "all_ok\n");
  ASSERT_TRUE(web.Write(std::string(R"({"Address":")") + kNodeId +
                        R"(","Message":{"status":{"is_lock":false}}})"
                        "\n"));
  EXPECT_TRUE(WaitPayload({R"("Action":"getjob")"}, 10s)) << Diagnostics();
}

}  // namespace
}  // namespace node
