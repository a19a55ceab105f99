// A node's link cut in the middle of a job: VeltoServer, VeltoNode and the
// sample launcher as real processes, with a relay between node and server
// that the test cuts and restores. After the reconnect the job's reports
// reach the web application, each exactly as often as the node sends it.
//
// The test process enters private mount and network namespaces: a veth pair
// gives the node the private address it waits for, and the machine
// identifier files are bind-mounted test copies. For a silent cut the node
// runs in a network namespace of its own behind the veth pair, and the test
// takes the pair's link down: nothing is refused or reset, packets vanish.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "lib/base/base64.h"
#include "lib/tcp_test_peer.h"
#include "tests/reliability/server_fixture.h"

extern char** environ;

namespace reliability {
namespace {

using namespace std::chrono_literals;
using testing_util::ReadFile;
using testing_util::WaitUntil;
using testing_util::WriteFile;

constexpr char kNodeId[] = "0f1e00000000000000000000000000c7";

// Forwards loopback connections from its own port to `to`; Cut() ends every
// forwarded connection and refuses new ones until Restore().
class Relay {
 public:
  // Listens on `address` (IPv4, host order).
  explicit Relay(int to, uint32_t address = INADDR_LOOPBACK)
      : to_(to), port_(testing_util::PickFreePort()), address_(address) {
    Listen();
    accepter_ = std::thread([this] { AcceptLoop(); });
  }
  ~Relay() {
    done_ = true;
    Cut();
    accepter_.join();
    for (auto& t : pumps_) t.join();
  }
  int port() const { return port_; }

  void Cut() {
    std::lock_guard lock(mu_);
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    for (auto& [a, b] : pairs_) {
      shutdown(a, SHUT_RDWR);
      shutdown(b, SHUT_RDWR);
    }
  }
  void Restore() { Listen(); }

 private:
  void Listen() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(port_);
    a.sin_addr.s_addr = htonl(address_);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
      close(fd);
      fd = -1;
    }
    std::lock_guard lock(mu_);
    listener_ = fd;
  }
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void AcceptLoop() {
    while (!done_) {
      int l;
      {
        std::lock_guard lock(mu_);
        l = listener_;
      }
      if (l < 0) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      int in = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) {
        // Cut: the listener was shut down; it stays closed until Restore.
        std::lock_guard lock(mu_);
        if (listener_ == l) {
          close(l);
          listener_ = -1;
        }
        continue;
      }
      int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(to_);
      if (connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(in);
        close(out);
        continue;
      }
      std::lock_guard lock(mu_);
      pairs_.emplace_back(in, out);
      pumps_.emplace_back([this, in, out] { Pump(in, out); });
    }
  }
  void Pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[65536];
    for (bool open = true; open;) {
      if (poll(p, 2, 200) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        open = n > 0 && write(p[1 - i].fd, buf, static_cast<size_t>(n)) == n;
      }
    }
    std::lock_guard lock(mu_);
    pairs_.remove({a, b});
    close(a);
    close(b);
  }

  const int to_;
  const int port_;
  const uint32_t address_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  int listener_ = -1;
  std::list<std::pair<int, int>> pairs_;
  std::list<std::thread> pumps_;
  std::thread accepter_;
};

// The node process under a pid namespace of its own, so that the job's
// screen session ends with it.
class NodeProcess {
 public:
  explicit NodeProcess(const std::string& script) {
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }
  ~NodeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// The web application's line that hands `commands` to the node as job `id`.
std::string JobLine(const std::string& id, const std::string& commands) {
  nlohmann::json job = {
      {"Address", kNodeId},
      {"Message",
       {{"job", {{"id", id}, {"template", "t"}, {"commands", commands}, {"params", ""}}}}}};
  return job.dump() + "\n";
}

class LinkCutTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testing_util::PgCluster::Available()) GTEST_SKIP() << "needs root and PostgreSQL";
    if (access("/etc/machine-id", F_OK) != 0) GTEST_SKIP() << "no /etc/machine-id to stand in for";
    ASSERT_TRUE(EnterSandbox()) << error_;
    ASSERT_TRUE(server_.Start()) << server_.error();
  }

  // Starts the node against `server` ("host:port"); `wrap` is put in front
  // of the program (namespaces).
  void StartNode(const std::string& host, int port, const std::string& wrap = "",
                 const std::string& extra_ini = "") {
    const std::string root = dir_.File("velto");
    std::filesystem::create_directories(root + "/run");
    std::filesystem::create_directories(root + "/bin");
    for (const char* prog : {"jail", "job.run"}) {
      std::filesystem::copy_file(testing_util::SourcePath(std::string("examples/bin/") + prog),
                                 root + "/bin/" + prog);
    }
    std::filesystem::create_directories(dir_.File("screens"));
    std::filesystem::permissions(dir_.File("screens"), std::filesystem::perms::owner_all);
    WriteFile(dir_.File("VeltoNode.ini"),
              "[application]\nLogFileName=" + dir_.File("node.log") +
                  "\nVeltoServerAddress=" + host + "\nVeltoServerPort=" + std::to_string(port) +
                  "\nVeltoNodeListen=127.0.0.1:" + std::to_string(testing_util::PickFreePort()) +
                  "\nVeltoRoot=" + root + "\nTCPPingCheck=1\n" + extra_ini);
    node_ = std::make_unique<NodeProcess>(
        "cd " + dir_.path() + " && SCREENDIR=" + dir_.File("screens") + " exec " + wrap +
        " unshare -p -f --mount-proc --kill-child " + testing_util::BinPath("VeltoNode") + " >" +
        dir_.File("node.out") + " 2>&1");
  }

  bool EnterSandbox() {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return Fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("mount");
    if (system("ip link set lo up && ip link add v0 type veth peer name v1 && "
               "ip addr add 10.9.0.1/16 dev v0 && ip link set v0 up && ip link set v1 up") != 0) {
      return Fail("ip");
    }
    WriteFile(dir_.File("machine-id"), std::string(kNodeId) + "\n", 0444);
    if (mount(dir_.File("machine-id").c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0) {
      return Fail("bind /etc/machine-id");
    }
    // The second copy must agree, or the node would write one of them.
    if (std::filesystem::exists("/var/lib/dbus/machine-id")) {
      if (mount(dir_.File("machine-id").c_str(), "/var/lib/dbus/machine-id", nullptr, MS_BIND,
                nullptr) != 0) {
        return Fail("bind dbus machine-id");
      }
    } else if (std::filesystem::exists("/var/lib/dbus") &&
               mount("tmpfs", "/var/lib/dbus", "tmpfs", 0, "mode=0755") != 0) {
      return Fail("tmpfs /var/lib/dbus");
    }
    return true;
  }
  bool Fail(const char* what) {
    error_ = std::string(what) + ": " + strerror(errno);
    return false;
  }

  size_t CountPayloads(const std::vector<std::string>& parts) const {
    size_t n = 0;
    for (const std::string& p : server_.Payloads()) {
      bool all = true;
      for (const std::string& part : parts) all = all && p.find(part) != std::string::npos;
      n += all;
    }
    return n;
  }
  bool WaitCount(const std::vector<std::string>& parts, size_t n,
                 std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return CountPayloads(parts) >= n; }, timeout);
  }
  std::string Diagnostics() const {
    std::string out = "node log:\n" + ReadFile(dir_.File("node.log")) + "\ngate payloads:\n";
    for (const std::string& p : server_.Payloads()) out += p.substr(0, 300) + "\n";
    std::string raw = server_.GateRecord();
    out += "gate record tail:\n" + raw.substr(raw.size() > 3000 ? raw.size() - 3000 : 0);
    return out;
  }

  testing_util::TempDir dir_;
  std::string error_;
  ServerFixture server_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<NodeProcess> node_;  // ends before the relay and the server
};

TEST_F(LinkCutTest, ReportsOfAJobCutOffMidRunArriveAfterTheReconnectAsOftenAsSent) {
  relay_ = std::make_unique<Relay>(server_.node_port());
  StartNode("127.0.0.1", relay_->port());
  const std::string reg = std::string("{\"Address\":\"") + kNodeId + "\",\"Message\":{\"Ip\":\"";
  ASSERT_TRUE(WaitCount({reg}, 1, 40s)) << Diagnostics();

  lib::TestPeer web(server_.command_port());
  ASSERT_TRUE(web.Write(JobLine("cut", "echo start; sleep 18; echo end")));
  const std::string status = R"("Action":"statusjob","job_id":"cut","status":"3")";
  ASSERT_TRUE(WaitCount({status}, 1, 15s)) << Diagnostics();
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(dir_.File("velto/run/cut.log")) == "start\n"; }, 10s));

  relay_->Cut();
  const std::string gone =
      std::string("{\"Address\":\"") + kNodeId + "\",\"Message\":{\"Action\":\"disconnect\"}}";
  ASSERT_TRUE(WaitCount({gone}, 1, 10s)) << Diagnostics();
  std::this_thread::sleep_for(3s);  // the node retries against a closed port meanwhile
  relay_->Restore();

  // The reconnect re-sends only what is finished and undelivered: the job is
  // still running under the node, so its own thread reports its real end,
  // once, after the link is back.
  const std::string result = R"("Action":"resultjob","job_id":"cut")";
  const std::string final_result =
      R"("status":"4","code":"0","result":")" + base::Base64Encode("start\nend\n") + "\"";
  const std::string getjob = R"("Message":{"Action":"getjob"})";
  ASSERT_TRUE(WaitCount({reg}, 2, 30s)) << Diagnostics();
  ASSERT_TRUE(WaitCount({result, final_result}, 1, 40s)) << Diagnostics();
  EXPECT_EQ(ReadFile(dir_.File("velto/run/cut.log")), "start\nend\n");
  EXPECT_TRUE(std::filesystem::exists(dir_.File("velto/run/cut.sended")));
  ASSERT_TRUE(WaitCount({getjob}, 1, 25s)) << Diagnostics();
  // Anything duplicated would come in these seconds.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(CountPayloads({reg}), 2u) << Diagnostics();
  EXPECT_EQ(CountPayloads({status}), 1u) << Diagnostics();
  EXPECT_EQ(CountPayloads({result, final_result}), 1u) << Diagnostics();
  EXPECT_EQ(CountPayloads({result, R"("status":"5")"}), 0u) << Diagnostics();
  EXPECT_EQ(CountPayloads({getjob}), 1u) << Diagnostics();
  EXPECT_EQ(CountPayloads({gone}), 1u) << Diagnostics();
  // A running report held back while the link was down went out after it.
  EXPECT_GE(CountPayloads({result, R"("status":"3")"}), 1u) << Diagnostics();
  // Every line the node wrote reached the gate whole: each payload is JSON.
  for (const std::string& p : server_.Payloads()) {
    EXPECT_TRUE(nlohmann::json::accept(p)) << p;
  }
}

// The link goes silent for longer than the server waits for a line, and the
// job ends meanwhile: its result is written into the dead link. The server
// has dropped that connection by the time packets flow again, so those
// bytes never reach it; the node must not count the result as delivered,
// and the re-send after the reconnect brings it.
TEST_F(LinkCutTest, ResultWrittenIntoASilentlyCutLinkArrivesAfterTheReconnect) {
  // The node's own network namespace; v1 moves into it once it exists.
  relay_ = std::make_unique<Relay>(server_.node_port(), 0x0a090001);  // 10.9.0.1
  const std::string net_ready = dir_.File("net.ready");
  StartNode(
      "10.9.0.1", relay_->port(),
      "unshare -n sh -c 'while [ ! -e " + net_ready + " ]; do sleep 0.05; done; exec \"$@\"' sh",
      "TCPConnectTimeOut=2\n");
  const std::string ours = std::filesystem::read_symlink("/proc/self/ns/net").string();
  std::string pid;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The wrapper shell is the spawned process; once its namespace differs
        // from ours, unshare has made it.
        pid = std::to_string(node_->pid());
        std::error_code ec;
        auto ns = std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ec);
        return !ec && ns.string() != ours;
      },
      10s));
  ASSERT_EQ(system(("ip link set v1 netns " + pid + " && nsenter -t " + pid +
                    " -n sh -c 'ip link set lo up && ip addr add 10.9.0.2/16 dev v1 && "
                    "ip link set v1 up'")
                       .c_str()),
            0);
  WriteFile(net_ready, "");

  const std::string reg = std::string("{\"Address\":\"") + kNodeId + "\",\"Message\":{\"Ip\":\"";
  ASSERT_TRUE(WaitCount({reg}, 1, 40s)) << Diagnostics();
  lib::TestPeer web(server_.command_port());
  ASSERT_TRUE(web.Write(JobLine("quiet", "echo start; sleep 6; echo end")));
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(dir_.File("velto/run/quiet.log")) == "start\n"; }, 15s))
      << Diagnostics();

  ASSERT_EQ(system("ip link set v0 down"), 0);
  const auto cut_at = std::chrono::steady_clock::now();
  // The job ends and its result goes into the dead link; the server gives
  // up on the silent connection after its 20-second line deadline.
  ASSERT_TRUE(WaitUntil(
      [&] { return std::filesystem::exists(dir_.File("velto/run/quiet.finished")); }, 20s))
      << Diagnostics();
  const std::string gone =
      std::string("{\"Address\":\"") + kNodeId + "\",\"Message\":{\"Action\":\"disconnect\"}}";
  ASSERT_TRUE(WaitCount({gone}, 1, 30s)) << Diagnostics();
  std::this_thread::sleep_until(cut_at + 31s);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("velto/run/quiet.sended")))
      << "counted as delivered while the link was dead";
  ASSERT_EQ(system("ip link set v0 up"), 0);

  const std::string result = R"("Action":"resultjob","job_id":"quiet","status":"4","code":"0")";
  ASSERT_TRUE(WaitCount({reg}, 2, 30s)) << Diagnostics();
  ASSERT_TRUE(WaitCount({result}, 1, 20s)) << Diagnostics();
  EXPECT_TRUE(
      WaitUntil([&] { return std::filesystem::exists(dir_.File("velto/run/quiet.sended")); }, 5s));
  EXPECT_EQ(CountPayloads({result}), 1u) << Diagnostics();
}

}  // namespace
}  // namespace reliability
