// VeltoNode as a process: the version query, a start on the defaults and
// the TLS settings that stop it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/testing/test_pki.h"
#include "lib/testing/test_util.h"

extern char** environ;

namespace node {
namespace {

using testing_util::ReadFile;

// Runs argv with standard output and error going to out_path.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// VeltoNode "extra version" started in `dir`/cwd, in private mount and
// network namespaces: an overlay over /etc (dir/upper, dir/work, created
// here), its own /var/log, and a private address so that it does not wait.
pid_t SpawnSandboxed(const testing_util::TempDir& dir) {
  for (const char* d : {"upper", "work", "cwd"}) ::mkdir(dir.File(d).c_str(), 0755);
  const std::string bin = testing_util::BinPath("VeltoNode");
  const std::string script =
      "set -e; mount --make-rprivate /; "
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
      dir.File("upper") + ",workdir=" + dir.File("work") +
      " /etc; "
      "mount -t tmpfs tmpfs /var/log; "
      "if [ -d /var/lib/dbus ]; then mount -t tmpfs tmpfs /var/lib/dbus; fi; "
      "ip link set lo up; ip link add v0 type veth peer name v0p; "
      "ip addr add 10.8.0.1/16 dev v0; ip link set v0 up; "
      "cd " +
      dir.File("cwd") + "; exec " + bin + " extra version";
  return Spawn({"unshare", "-m", "-n", "sh", "-c", script}, dir.File("out"));
}

TEST(VeltoNodeMain, VersionQueryOnlyAsFirstArgument) {
  testing_util::TempDir dir;
  pid_t pid = Spawn({testing_util::BinPath("VeltoNode"), "version", "extra"}, dir.File("out"));
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string out = ReadFile(dir.File("out"));
  EXPECT_TRUE(out.starts_with("version: ")) << out;
  EXPECT_NE(out.find("\nbuild: "), std::string::npos) << out;
}

// "extra version" starts the service. With no configuration file anywhere,
// or a directory where the file is looked for, it runs on the defaults; it
// is given private namespaces so that its default log file, its machine
// identifier and its hub port are its own.
TEST(VeltoNodeMain, OtherArgumentsStartOnDefaults) {
  if (!testing_util::IsRoot()) GTEST_SKIP() << "needs root for namespaces";
  struct stat st;
  if (::stat("/etc/VeltoNode.ini", &st) == 0) GTEST_SKIP() << "machine has /etc/VeltoNode.ini";
  for (bool directory : {false, true}) {
    testing_util::TempDir dir;
    ::mkdir(dir.File("cwd").c_str(), 0755);
    const std::string ini = dir.File("cwd/VeltoNode.ini");
    if (directory) {
      ASSERT_EQ(::mkdir(ini.c_str(), 0755), 0);
    }
    pid_t pid = SpawnSandboxed(dir);
    ASSERT_GT(pid, 0);
    auto out = [&] { return ReadFile(dir.File("out")); };
    bool started = testing_util::WaitUntil(
        [&] { return out().find("Запуск VeltoNode 0.0.0.0:3333") != std::string::npos; });
    bool beating = testing_util::WaitUntil([&] { return out().find('.') != std::string::npos; });
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string text = out();
    EXPECT_TRUE(started) << text;
    EXPECT_TRUE(beating);
    EXPECT_NE(text.find("Запуск сервиса VeltoNode\n"), std::string::npos);
    const std::string loader_line =
        directory ? "Не могу прочитать конфиг! Ошибка:read " + ini + ": Is a directory\n"
                  : "Конфигурационный файл не найден!\n";
    EXPECT_NE(text.find(loader_line), std::string::npos) << text;
    EXPECT_NE(text.find("Переопределение вывода >> /var/log/VeltoNode.log\n"), std::string::npos);
    EXPECT_NE(text.find("Конфигурация загружена\n"), std::string::npos);
    EXPECT_NE(text.find("10.8.0.1\n"), std::string::npos);  // the address search ran
  }
}

// TLS settings that cannot work end the node at start, naming the setting,
// before it connects anywhere.
TEST(VeltoNodeMain, BadTlsSettingsAreFatal) {
  if (!testing_util::IsRoot()) GTEST_SKIP() << "needs root for namespaces";
  testing_util::TestPki pki;
  ASSERT_TRUE(pki.ok() && pki.Issue("n1")) << pki.error();
  struct Case {
    std::string settings;
    std::string fatal;
  } cases[] = {
      {"VeltoTLSCert = " + pki.node_cert("n1") + "\nVeltoTLSCA = " + pki.ca() + "\n",
       "VeltoTLSKey: not set"},
      {"VeltoTLSCert = " + pki.node_cert("n1") + "\nVeltoTLSKey = " + pki.node_key("n1") +
           "\nVeltoTLSCA = /nonexistent/ca.crt\n",
       "VeltoTLSCA: cannot read authority /nonexistent/ca.crt"},
  };
  for (const Case& c : cases) {
    testing_util::TempDir dir;
    ::mkdir(dir.File("cwd").c_str(), 0755);
    testing_util::WriteFile(dir.File("cwd/VeltoNode.ini"),
                            "[application]\nLogFileName = " + dir.File("node.log") +
                                "\nVeltoNodeListen = 127.0.0.1:0\n" + c.settings);
    pid_t pid = SpawnSandboxed(dir);
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = testing_util::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                         std::chrono::seconds(30));
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(ended) << c.fatal << "\n" << ReadFile(dir.File("out"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(ReadFile(dir.File("node.log")).find(c.fatal), std::string::npos)
        << ReadFile(dir.File("node.log"));
  }
}

}  // namespace
}  // namespace node
