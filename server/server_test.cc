// VeltoServer as a real process: version query, database step at start and
// at signal stop, start-up failures.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/testing/pg_cluster.h"
#include "lib/testing/test_util.h"
#include "server/config.h"
#include "server/gate.h"

namespace {

using namespace std::chrono_literals;
using testing_util::PgCluster;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WaitUntil;
using testing_util::WriteFile;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One VeltoServer child in its own working directory, with VELTO_WWW_ROOT
// pointing into that directory and stdout/stderr in a file.
class ServerProcess {
 public:
  explicit ServerProcess(const TempDir& dir) : dir_(dir) {}
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // In a private mount and network namespace: a tmpfs on /var/log and a
  // loopback of its own, so the built-in defaults (fixed ports, the real log
  // path) can be used without touching the machine.
  void Isolate() { isolate_ = true; }
  pid_t pid() const { return pid_; }

  void Start(const std::vector<std::string>& args, const std::string& retry_pause_ms = "5000") {
    std::string bin = testing_util::BinPath("VeltoServer");
    std::string out = Out();
    // A second start in the same directory must not see the first one's output.
    unlink(out.c_str());
    pid_ = fork();
    if (pid_ == 0) {
      if (isolate_ && !EnterPrivateNamespaces()) _exit(96);
      if (chdir(dir_.path().c_str()) != 0) _exit(99);
      setenv("VELTO_WWW_ROOT", (dir_.path() + "/www").c_str(), 1);
      setenv("VELTO_DB_RETRY_PAUSE_MS", retry_pause_ms.c_str(), 1);
      setenv("VELTO_TEST_GATE_LOG", dir_.File("gate.calls").c_str(), 1);
      FILE* f = freopen(out.c_str(), "w", stdout);
      if (f == nullptr || dup2(STDOUT_FILENO, STDERR_FILENO) < 0) _exit(98);
      std::vector<char*> argv{bin.data()};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(97);
    }
  }

  // Exit status, or -1 if it did not end within `timeout`.
  int Wait(std::chrono::milliseconds timeout = 20s) {
    int st = 0;
    bool done = WaitUntil([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, timeout);
    if (!done) return -1;
    exited_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void Signal(int sig) { kill(pid_, sig); }

  std::string Out() const { return dir_.File("stdout"); }
  std::string Stdout() const { return ReadFile(Out()); }
  bool WaitForOutput(const std::string& what, size_t times = 1,
                     std::chrono::milliseconds timeout = 20s) {
    return WaitUntil([&] { return Count(Stdout(), what) >= times; }, timeout);
  }

 private:
  static bool EnterPrivateNamespaces() {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755") != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) close(fd);
    return up;
  }

  const TempDir& dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  bool isolate_ = false;
};

// Listening sockets of `pid`'s network namespace as "addr:port" in hex,
// the way /proc/net/tcp writes them (e.g. "00000000:0D10").
std::string ListeningSockets(pid_t pid) {
  std::string out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      if (state == "0A") out += local + " ";
    }
  }
  return out;
}

TEST(ServerVersionTest, PrintsVersionAndExitsWithoutDatabase) {
  TempDir dir;  // no web configuration: any database access would be fatal
  ServerProcess p(dir);
  p.Start({"version"});
  ASSERT_EQ(p.Wait(), 0) << p.Stdout();
  EXPECT_TRUE(std::regex_match(p.Stdout(), std::regex("version: \\S+\nbuild: \\d{4}-\\d\\d-\\d\\d "
                                                      "\\d\\d:\\d\\d\n")))
      << p.Stdout();
}

TEST(ServerVersionTest, MissingWebConfigurationIsFatal) {
  TempDir dir;
  ServerProcess p(dir);
  p.Start({});
  ASSERT_EQ(p.Wait(), 1);
  std::string out = p.Stdout();
  EXPECT_NE(out.find("] Запуск сервиса VeltoServer\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/www/veltos/var/config/config.ini: No such file or directory\n"),
            std::string::npos)
      << out;
}

TEST(ServerVersionTest, SignalDuringDatabaseRetriesEndsAtOnce) {
  TempDir dir;
  ASSERT_EQ(system(("mkdir -p " + dir.File("www/www/veltos/var/config")).c_str()), 0);
  WriteFile(dir.File("www/www/veltos/var/config/config.ini"),
            "[database]\nhost=127.0.0.1:" + std::to_string(testing_util::PickFreePort()) + "\n");
  ServerProcess p(dir);
  p.Start({}, "60000");
  ASSERT_TRUE(p.WaitForOutput("] Ошибка connect DB: ")) << p.Stdout();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5s), 128 + SIGTERM);
}

TEST(ServerConfigTest, DefaultsAndTable) {
  TempDir dir;
  lib::CfgSetSearchDirsForTest(dir.path(), dir.path());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  server::Config cfg;
  testing::internal::CaptureStdout();
  lib::CfgLoadResult r = lib::CfgLoad("VeltoServer.ini", cfg);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(chdir(cwd), 0);
  lib::CfgSetSearchDirsForTest("", "");
  EXPECT_EQ(r.err.message(), "Конфигурационный файл не найден!");
  EXPECT_EQ(
      out,
      "\t- (default) (string)                       LogFileName = /var/log/VeltoServer.log      \n"
      "\t- (default) (string)                 VeltoServerListen = 0.0.0.0:3344                  \n"
      "\t- (default) (string)                VeltoCommandListen = localhost:3355                \n"
      "\t- (default) (string)                      VeltoGateCmd = /www/veltos/app/cli.php       \n"
      "\t- (default) (string)              VeltoServerRsyncPath = /Velto/mirror                 \n"
      "\t- (default)  (int)                     TCPReadDeadline = 180                           "
      "\n" +
          fmt::format("\t- (default)  (int)                        VeltoGateMax = {:<30}\n",
                      server::DefaultGateMax()) +
          "\t- (default)  (int)                    VeltoGateFcgiMax = 4                            "
          " \n"
          "\t- (default) (string)                          VeltoTLS = off                          "
          " \n"
          "\t- (default) (string)                      VeltoTLSCert =                              "
          " \n"
          "\t- (default) (string)                       VeltoTLSKey =                              "
          " \n"
          "\t- (default) (string)                        VeltoTLSCA =                              "
          " \n"
          "\t- (default) (string)                       VeltoTLSCRL =                              "
          " \n"
          "\t- (default) (string)                 VeltoCommandGroup =                              "
          " \n");
  EXPECT_EQ(cfg.TCPReadDeadline, 180);
}

// A server started against a private cluster.
class ServerDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!PgCluster::Available()) GTEST_SKIP() << "needs root and PostgreSQL";
    ASSERT_TRUE(pg_.Start()) << pg_.error();
    ASSERT_TRUE(pg_.CreateUser("velto", "pa:ss@word")) << pg_.error();
    SetAllOnline();
    mkdir(dir_.File("www").c_str(), 0755);
    std::string etc = dir_.File("www/www/veltos/var/config");
    ASSERT_EQ(system(("mkdir -p " + etc).c_str()), 0);
    WriteFile(etc + "/config.ini", "[database]\nhost=127.0.0.1:" + std::to_string(pg_.port()) +
                                       "\nname=postgres\nusername=velto\npassword=pa:ss@word\n");
    WriteFile(dir_.File("VeltoServer.ini"),
              "[application]\nLogFileName=" + dir_.File("server.log") +
                  "\nVeltoServerListen=127.0.0.1:" + std::to_string(testing_util::PickFreePort()) +
                  "\nVeltoCommandListen=127.0.0.1:" + std::to_string(testing_util::PickFreePort()) +
                  "\nVeltoGateCmd=" + testing_util::SourcePath("server/testdata/test_gate.sh") +
                  "\n");
  }
  void SetAllOnline() {
    ASSERT_EQ(
        pg_.Psql("DELETE FROM host; INSERT INTO host(is_online) VALUES (true), (true), (NULL)"),
        "");
  }
  std::string OnlineOrUnknown() {
    return pg_.Psql("SELECT count(*) FROM host WHERE is_online IS DISTINCT FROM false");
  }
  std::string Log() const { return ReadFile(dir_.File("server.log")); }

  PgCluster pg_;
  TempDir dir_;
};

TEST_F(ServerDatabaseTest, StartAndSigtermMarkEveryHostOffline) {
  ServerProcess p(dir_);
  p.Start({"--version"});
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "Конфигурация загружена") == 1; })) << p.Stdout();
  EXPECT_EQ(OnlineOrUnknown(), "0\n");
  std::string out = p.Stdout();
  // Before the log file is set up, entries reach the console with no "\r".
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(^\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\] Запуск сервиса VeltoServer\n)")))
      << out;
  EXPECT_EQ(out.find("Ошибка"), std::string::npos) << out;
  EXPECT_NE(out.find("] Переопределение вывода >> " + dir_.File("server.log") + "\n"),
            std::string::npos);
  EXPECT_NE(out.find("\r["), std::string::npos) << "console copy after the switch";
  EXPECT_TRUE(p.WaitForOutput(".", 2)) << "heartbeat";

  // The gate helper runs beside the server and ends with it.
  std::string self = std::to_string(p.pid());
  std::string helper = ReadFile("/proc/" + self + "/task/" + self + "/children");
  while (!helper.empty() && helper.back() == ' ') helper.pop_back();
  EXPECT_EQ(ReadFile("/proc/" + helper + "/comm"), "VeltoGateHelper\n");

  SetAllOnline();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(OnlineOrUnknown(), "0\n");
  EXPECT_TRUE(WaitUntil([&] {
    std::string stat = ReadFile("/proc/" + helper + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << "helper "
      << helper << " outlived the server";
  EXPECT_NE(Log().find("] Остановка сервиса VeltoServer\n"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("pa:ss@word"), std::string::npos);
}

// No VeltoServer.ini, or a directory in its place: the loader says which,
// and the server runs on the defaults.
TEST_F(ServerDatabaseTest, WithoutConfigurationFileUsesDefaults) {
  if (access("/etc/VeltoServer.ini", F_OK) == 0) GTEST_SKIP() << "/etc/VeltoServer.ini exists";
  const std::string ini = dir_.File("VeltoServer.ini");
  unlink(ini.c_str());
  // The private network has no route to the cluster's TCP port; its Unix
  // socket is reachable through the shared file system.
  WriteFile(dir_.File("www/www/veltos/var/config/config.ini"),
            "[database]\nhost=" + std::regex_replace(pg_.dir(), std::regex("/"), "%2F") + ":" +
                std::to_string(pg_.port()) + "\nname=postgres\nusername=postgres\n");
  const std::string directory_line =
      "] Не могу прочитать конфиг! Ошибка:read " + ini + ": Is a directory\n";
  for (const std::string& loader_line :
       {std::string("] Конфигурационный файл не найден!\n"), directory_line}) {
    if (loader_line == directory_line) {
      ASSERT_EQ(mkdir(ini.c_str(), 0755), 0);
    }
    SetAllOnline();
    ServerProcess p(dir_);
    p.Isolate();
    p.Start({});
    ASSERT_TRUE(p.WaitForOutput("Запуск VeltoServer TCPCommand")) << p.Stdout();
    std::string listening = ListeningSockets(p.pid());
    EXPECT_NE(listening.find("00000000:0D10"), std::string::npos) << listening;  // 0.0.0.0:3344
    EXPECT_NE(listening.find(":0D1B"), std::string::npos) << listening;          // localhost:3355
    std::string log =
        ReadFile("/proc/" + std::to_string(p.pid()) + "/root/var/log/VeltoServer.log");
    EXPECT_NE(log.find("] Конфигурация загружена\n"), std::string::npos) << log;
    std::string out = p.Stdout();
    EXPECT_NE(out.find(loader_line), std::string::npos) << out;
    EXPECT_NE(out.find("\t- (default) (string)                       LogFileName = "
                       "/var/log/VeltoServer.log      \n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\r["), std::string::npos) << "console copy of the file's entries";
    EXPECT_EQ(OnlineOrUnknown(), "0\n");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 1);
  }
}

TEST_F(ServerDatabaseTest, DatabaseRefusingAtFirstIsRetried) {
  ASSERT_TRUE(pg_.Stop());
  ServerProcess p(dir_);
  p.Start({}, "4000");
  ASSERT_TRUE(p.WaitForOutput("] Ошибка connect DB: ", 2)) << p.Stdout();
  ASSERT_TRUE(pg_.Start()) << pg_.error();
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "Конфигурация загружена") == 1; }, 20s))
      << p.Stdout();
  EXPECT_EQ(Count(p.Stdout(), "] Ошибка connect DB: "), 2u) << p.Stdout();
  EXPECT_EQ(Count(p.Stdout(), "Ошибка подключения к базе данных"), 0u);
  EXPECT_EQ(OnlineOrUnknown(), "0\n");
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 1);
}

TEST_F(ServerDatabaseTest, StopWithDatabaseDownIsFatal) {
  ServerProcess p(dir_);
  p.Start({});
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "Конфигурация загружена") == 1; })) << p.Stdout();
  ASSERT_TRUE(pg_.Stop());
  p.Signal(SIGQUIT);
  EXPECT_EQ(p.Wait(), 1);
  std::string log = Log();
  EXPECT_EQ(log.find("Остановка сервиса VeltoServer"), std::string::npos) << log;
  // The fatal entry follows "Конфигурация загружена" and carries the error.
  size_t loaded = log.find("Конфигурация загружена\n");
  ASSERT_NE(loaded, std::string::npos);
  EXPECT_GT(log.size(), loaded + std::string("Конфигурация загружена\n").size() + 24) << log;
}

}  // namespace
