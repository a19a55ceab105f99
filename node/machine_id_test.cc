#include "node/machine_id.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <regex>

#include "lib/testing/test_util.h"

namespace node {
namespace {

using testing_util::ReadFile;
using testing_util::WriteFile;

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

unsigned Mode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class MachineIdTest : public ::testing::Test {
 protected:
  std::string etc() const { return dir_.File("etc-machine-id"); }
  std::string dbus() const { return dir_.File("dbus-machine-id"); }
  testing_util::TempDir dir_;
};

TEST_F(MachineIdTest, EtcWinsAndIsCopied) {
  WriteFile(etc(), "  aaaa\n");
  WriteFile(dbus(), "bbbb\n", 0644);
  EXPECT_EQ(MachineId(etc(), dbus()), "aaaa");
  EXPECT_EQ(ReadFile(dbus()), "aaaa\n");
  EXPECT_EQ(Mode(dbus()), 0644u);  // an existing file keeps its mode

  ::unlink(dbus().c_str());
  EXPECT_EQ(MachineId(etc(), dbus()), "aaaa");
  EXPECT_EQ(ReadFile(dbus()), "aaaa\n");
  EXPECT_EQ(Mode(dbus()), 0444u);
  EXPECT_EQ(ReadFile(etc()), "  aaaa\n");  // the winner itself is not rewritten
}

TEST_F(MachineIdTest, DbusAloneIsCopiedToEtc) {
  WriteFile(dbus(), "\tcccc \n");
  EXPECT_EQ(MachineId(etc(), dbus()), "cccc");
  EXPECT_EQ(ReadFile(etc()), "cccc\n");
  EXPECT_EQ(Mode(etc()), 0444u);
}

TEST_F(MachineIdTest, EmptyEtcCountsAsMissing) {
  WriteFile(etc(), "\n");
  WriteFile(dbus(), "dddd\n");
  EXPECT_EQ(MachineId(etc(), dbus()), "dddd");
  EXPECT_EQ(ReadFile(etc()), "dddd\n");
}

TEST_F(MachineIdTest, NeitherMakesANewOneForBoth) {
  std::string id = MachineId(etc(), dbus());
  // 12 random bytes in hex, then the Unix time in hex (8 digits until 2106).
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}[0-9a-f]{8}"))) << id;
  long long t = std::stoll(id.substr(24), nullptr, 16);
  EXPECT_NEAR(static_cast<double>(t), static_cast<double>(time(nullptr)), 5.0);
  EXPECT_EQ(ReadFile(etc()), id + "\n");
  EXPECT_EQ(ReadFile(dbus()), id + "\n");
  EXPECT_EQ(Mode(etc()), 0444u);
  EXPECT_NE(MachineId(dir_.File("x1"), dir_.File("x2")), id);
}

// The default paths, with temp files bound over the real ones in a private
// mount namespace: the machine's own identifier is never touched.
TEST_F(MachineIdTest, DefaultPathsInPrivateMountNamespace) {
  if (!testing_util::IsRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  if (!Exists(kEtcMachineIdPath) || !Exists(kDbusMachineIdPath)) {
    GTEST_SKIP() << "no machine-id files to bind over";
  }
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  WriteFile(etc(), "eeee\n");
  WriteFile(dbus(), "ffff\n");
  ASSERT_EQ(mount(etc().c_str(), kEtcMachineIdPath, nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(dbus().c_str(), kDbusMachineIdPath, nullptr, MS_BIND, nullptr), 0);
  EXPECT_EQ(MachineId(), "eeee");
  EXPECT_EQ(ReadFile(dbus()), "eeee\n");
  umount(kEtcMachineIdPath);
  umount(kDbusMachineIdPath);
}

}  // namespace
}  // namespace node
