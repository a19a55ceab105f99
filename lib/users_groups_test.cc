#include "lib/users_groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "lib/log.h"
#include "lib/testing/test_util.h"

namespace lib {
namespace {

using testing_util::ReadFile;
using testing_util::WriteFile;

std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (in.size() - i == 1) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

std::string Gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(in.size() + 128, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Line(const std::string& payload) {
  return "{\"Address\":\"n1\",\"Message\":{\"update_users_groups\":\"" + payload + "\"}}\n";
}

const char* const kFiles[] = {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"};

// Every case runs in a private mount namespace with an overlay over /etc, so
// the renames land in a scratch layer and the machine's account files are
// never touched.
class UsersGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_util::IsRoot()) GTEST_SKIP() << "needs root for a mount namespace";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mkdir(layer_.File("upper").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(layer_.File("work").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(layer_.File("tmp").c_str(), 0755), 0);
    std::string opts =
        "lowerdir=/etc,upperdir=" + layer_.File("upper") + ",workdir=" + layer_.File("work");
    ASSERT_EQ(mount("overlay", "/etc", "overlay", 0, opts.c_str()), 0) << strerror(errno);
    for (const char* f : kFiles) WriteFile(f, std::string("old ") + f + "\n", 0640);
    ASSERT_EQ(::chown("/etc/shadow", 0, 42), 0);
    options_.tmp_dir = layer_.File("tmp");
    log_fd_ = ::open(layer_.File("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    LogSetConsoleFdForTest(log_fd_);
  }
  void TearDown() override {
    LogSetConsoleFdForTest(1);
    if (log_fd_ >= 0) ::close(log_fd_);
    umount2("/etc", MNT_DETACH);
  }
  std::string Log() const { return ReadFile(layer_.File("log")); }
  std::string Old(int i) const { return std::string("old ") + kFiles[i] + "\n"; }
  // Nothing of the private script directory may remain.
  bool TmpEmpty() const {
    DIR* d = ::opendir(options_.tmp_dir.c_str());
    int n = 0;
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n == 0;
  }

  testing_util::TempDir layer_;
  UsersGroupsOptions options_;
  int log_fd_ = -1;
};

TEST_F(UsersGroupsTest, FourPartsInOrderGzipOrPlainFifthDiscarded) {
  std::string payload =
      Base64("root:x:0:0::/root:/bin/bash\n") + ":" + Base64(Gzip("root:$6$hash:19000::::::\n")) +
      ":" + Base64(Gzip("root:x:0:\n")) + ":" + Base64("root:::\n") + ":" + Base64("fifth\n");
  InEventUpdateUsersGroups(Line(payload), options_);
  EXPECT_EQ(ReadFile("/etc/passwd"), "root:x:0:0::/root:/bin/bash\n");
  EXPECT_EQ(ReadFile("/etc/shadow"), "root:$6$hash:19000::::::\n");
  EXPECT_EQ(ReadFile("/etc/group"), "root:x:0:\n");
  EXPECT_EQ(ReadFile("/etc/gshadow"), "root:::\n");
  struct stat st;
  ASSERT_EQ(::stat("/etc/shadow", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // mode and owner of the old file
  EXPECT_EQ(st.st_gid, 42u);
  EXPECT_TRUE(TmpEmpty());
  std::string log = Log();
  EXPECT_NE(log.find("Файлы пользователей и групп обновлены\n"), std::string::npos);
  EXPECT_EQ(log.find(Base64("fifth\n")), std::string::npos);
  EXPECT_EQ(log.find("hash"), std::string::npos);
}

TEST_F(UsersGroupsTest, FewerPartsAndEmptyPart) {
  InEventUpdateUsersGroups(Line(Base64("p\n") + "::" + Base64("g\n")), options_);
  EXPECT_EQ(ReadFile("/etc/passwd"), "p\n");
  EXPECT_EQ(ReadFile("/etc/shadow"), "");
  EXPECT_EQ(ReadFile("/etc/group"), "g\n");
  EXPECT_EQ(ReadFile("/etc/gshadow"), Old(3));

  InEventUpdateUsersGroups(Line(Base64("p2\n") + ":" + Base64("s2\n")), options_);
  EXPECT_EQ(ReadFile("/etc/passwd"), "p2\n");
  EXPECT_EQ(ReadFile("/etc/shadow"), "s2\n");
  EXPECT_EQ(ReadFile("/etc/group"), "g\n");
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(UsersGroupsTest, PartThatDoesNotDecodeKeepsItsTarget) {
  std::string broken_gzip = Gzip("root:x:0:\n").substr(0, 12);
  InEventUpdateUsersGroups(
      Line(Base64("p\n") + ":not*base64!:" + Base64(broken_gzip) + ":" + Base64("gs\n")), options_);
  EXPECT_EQ(ReadFile("/etc/passwd"), "p\n");
  EXPECT_EQ(ReadFile("/etc/shadow"), Old(1));
  EXPECT_EQ(ReadFile("/etc/group"), Old(2));
  EXPECT_EQ(ReadFile("/etc/gshadow"), "gs\n");
  std::string log = Log();
  EXPECT_NE(log.find("/etc/shadow не раскодированы"), std::string::npos) << log;
  EXPECT_NE(log.find("/etc/group не раскодированы"), std::string::npos) << log;
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(UsersGroupsTest, ScriptThatCannotRunChangesNothingAndIsRemoved) {
  ASSERT_EQ(mount("tmpfs", options_.tmp_dir.c_str(), "tmpfs", MS_NOEXEC, nullptr), 0);
  InEventUpdateUsersGroups(Line(Base64("p\n")), options_);
  EXPECT_EQ(ReadFile("/etc/passwd"), Old(0));
  EXPECT_TRUE(TmpEmpty());
  std::string log = Log();
  EXPECT_NE(log.find("Файлы пользователей и групп обновлены\n"), std::string::npos);
  EXPECT_NE(log.find("run "), std::string::npos) << log;
  umount2(options_.tmp_dir.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace lib
