#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/unique_fd.h"
#include "lib/testing/test_util.h"
#include "tamsel/ownership/changer.h"
#include "tamsel/ownership/decoder.h"
#include "tamsel/ownership/encoder.h"
#include "tamsel/ownership/journal.h"
#include "tamsel/ownership/reown.h"
#include "tamsel/ownership/split.h"
#include "tamsel/ownership/test_tree.h"
#include "tamsel/ownership/walker.h"

namespace tamsel {
namespace {

using testing_util::TempDir;

#define REQUIRE_ROOT() \
  if (!testing_util::IsRoot()) GTEST_SKIP() << "needs root"

FileInfo InfoOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return MakeFileInfo(BaseOf(path), st);
}

TEST(ModeNumberTest, TypesAndSpecialBits) {
  const struct {
    mode_t st_mode;
    uint32_t want;
  } cases[] = {
      {S_IFREG | 0644, 420u},
      {S_IFDIR | 0755, 2147483648u + 493},
      {S_IFLNK | 0777, 134217728u + 511},
      {S_IFBLK | 0660, 67108864u + 432},
      {S_IFCHR | 0600, 67108864u + 2097152 + 384},
      {S_IFIFO | 0644, 33554432u + 420},
      {S_IFSOCK | 0755, 16777216u + 493},
      {S_IFREG | S_ISUID | S_ISGID | S_ISVTX | 0755, 8388608u + 4194304 + 1048576 + 493},
      {S_IFREG | S_ISUID | 0700, 8388608u + 448},
      {S_IFDIR | S_ISGID | 0750, 2147483648u + 4194304 + 488},
      {S_IFDIR | S_ISVTX | 0777, 2147483648u + 1048576 + 511},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeNumber(c.st_mode), c.want) << std::oct << c.st_mode;
  EXPECT_EQ(ChmodBits(kModeDir | kModeSetuid | kModeSticky | 0640), S_ISUID | S_ISVTX | 0640);
}

TEST(EncodedNameTest, SplitsFirstBracketedPart) {
  const struct {
    const char* name;
    const char* rest;  // null: no bracketed part
    const char* part;
  } cases[] = {
      {"[100:1000:416]report.txt", "report.txt", "[100:1000:416]"},
      {"[1:2:420][1:2:420]a", "a", "[1:2:420]"},
      {"[1:2:420][3:4:420]a", "[3:4:420]a", "[1:2:420]"},
      {"x[[1:2:3]y[1:2:3]", "x[y", "[1:2:3]"},
      {"[]", "", "[]"},
      {"plain", nullptr, nullptr},
      {"a]b[c", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DecodedName> d = SplitEncodedName(c.name);
    if (c.rest == nullptr) {
      EXPECT_FALSE(d.has_value());
      continue;
    }
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->name, c.rest);
    EXPECT_EQ(d->part, c.part);
  }
}

// Encoding a whole tree and decoding it again gives back every name, owner
// and mode, the starting directory included; links stay as they were.
TEST(EncodeDecodeTest, RoundTripRestoresTree) {
  REQUIRE_ROOT();
  TempDir tmp;
  const std::string top = tmp.File("top");
  const Owned top_owned{7, 8, 0750};
  MakeDir(top, top_owned);
  const struct {
    const char* rel;
    bool dir;
    Owned owned;
  } entries[] = {
      {"report.txt", false, {1000, 100, 0640}}, {"setuid", false, {0, 0, 04755}},
      {"setgid", false, {12, 34, 02711}},       {"sub", true, {5, 6, 01777}},
      {"sub/deep", true, {0, 0, 0700}},         {"sub/deep/f", false, {65534, 65534, 0}},
      {"sub/g", false, {3, 3, 07777}},
  };
  for (const auto& e : entries) {
    if (e.dir) {
      MakeDir(top + "/" + e.rel, e.owned);
    } else {
      MakeFile(top + "/" + e.rel, e.owned);
    }
  }
  ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0604), 0);
  ASSERT_EQ(lchown((top + "/fifo").c_str(), 9, 9), 0);
  const std::string outside = tmp.File("outside");
  MakeDir(outside, {0, 0, 0755});
  MakeFile(outside + "/keep", {0, 0, 0644});
  ASSERT_EQ(symlink(outside.c_str(), (top + "/link").c_str()), 0);
  ASSERT_EQ(lchown((top + "/link").c_str(), 42, 43), 0);

  Encoder encoder;
  testing::internal::CaptureStderr();
  Walker(top, encoder, {.threads = 3});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const std::string encoded_top = tmp.File("[8:7:" + std::to_string(kModeDir + 0750) + "]top");
  ASSERT_TRUE(Exists(encoded_top));
  EXPECT_TRUE(Exists(encoded_top + "/[100:1000:416]report.txt"));
  EXPECT_TRUE(Exists(encoded_top + "/[9:9:" + std::to_string(kModeNamedPipe + 0604) + "]fifo"));
  EXPECT_TRUE(Exists(encoded_top + "/link"));
  EXPECT_TRUE(Exists(outside + "/keep"));

  Decoder decoder;
  testing::internal::CaptureStderr();
  Walker(encoded_top, decoder, {.threads = 3});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(OwnedOf(top), top_owned);
  for (const auto& e : entries) EXPECT_EQ(OwnedOf(top + "/" + e.rel), e.owned) << e.rel;
  EXPECT_EQ(OwnedOf(top + "/fifo"), (Owned{9, 9, 0604}));
  EXPECT_EQ(OwnedOf(top + "/link"), (Owned{42, 43, 0777}));
  EXPECT_TRUE(Exists(outside + "/keep"));
}

TEST(DecoderTest, NamesAndErrors) {
  REQUIRE_ROOT();
  const struct {
    const char* name;
    const char* result;  // name afterwards
    Owned owned;         // owner and mode afterwards
    const char* error;   // empty: success
  } cases[] = {
      {"[1:2:420][1:2:420]a", "a", {2, 1, 0644}, ""},
      {"[1:2:420][3:4:420]b", "[3:4:420]b", {2, 1, 0644}, ""},
      {"[-1:-1:384]c", "c", {0, 0, 0600}, ""},
      {"[5:6:8389101]s", "s", {6, 5, 04755}, ""},
      {"plain", "plain", {0, 0, 0444}, "wrong set: plain"},
      {"[1:2]d", "[1:2]d", {0, 0, 0444}, "wrong set: [1:2]d"},
      {"[1:x:420]e", "[1:x:420]e", {0, 0, 0444}, "parse \"x\": invalid syntax"},
      {"[1:4294967296:420]f", "[1:4294967296:420]f", {0, 0, 0444}, "id out of range: 4294967296"},
  };
  TempDir tmp;
  Decoder decoder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.File(c.name);
    MakeFile(path, {0, 0, 0444});
    base::Status s = decoder.Processed(InfoOf(path), Location::At(path));
    EXPECT_EQ(s.message(), c.error);
    EXPECT_EQ(OwnedOf(tmp.File(c.result)), c.owned);
  }
}

// Neither processor may replace an entry that already has the new name.
TEST(RenameTest, ExistingNameIsNeverReplaced) {
  REQUIRE_ROOT();
  TempDir tmp;
  MakeFile(tmp.File("a"), {1, 2, 0644});
  const std::string taken = tmp.File("[2:1:420]a");
  testing_util::WriteFile(taken, "precious");
  Encoder encoder;
  base::Status s = encoder.Processed(InfoOf(tmp.File("a")), Location::At(tmp.File("a")));
  EXPECT_THAT(s.message(), testing::HasSubstr("target exists"));
  EXPECT_TRUE(Exists(tmp.File("a")));
  EXPECT_EQ(testing_util::ReadFile(taken), "precious");

  Decoder decoder;
  s = decoder.Processed(InfoOf(taken), Location::At(taken));
  EXPECT_THAT(s.message(), testing::HasSubstr("target exists"));
  EXPECT_EQ(testing_util::ReadFile(taken), "precious");
  EXPECT_EQ(OwnedOf(tmp.File("a")), (Owned{1, 2, 0644}));
}

// Records land in a file so the test can read exactly what was printed.
class ChangerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testing_util::IsRoot()) GTEST_SKIP() << "needs root";
    out_fd_ = open(tmp_.File("out").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd_, 0);
    out_ = std::make_unique<RecordWriter>(out_fd_);
  }
  void TearDown() override {
    out_.reset();
    if (out_fd_ >= 0) close(out_fd_);
  }
  std::string Output() {
    out_->Flush();
    return testing_util::ReadFile(tmp_.File("out"));
  }
  void Walk(Changer& c, const std::string& dir) {
    c.set_output(out_.get());
    Walker(dir, c, {.threads = 2});
  }

  TempDir tmp_;
  int out_fd_ = -1;
  std::unique_ptr<RecordWriter> out_;
};

TEST_F(ChangerTest, ReownsMappedEntriesAndPrintsRecords) {
  const std::string dir = tmp_.File("t");
  MakeDir(dir, {0, 0, 0755});
  MakeFile(dir + "/mapped", {1000, 100, 0640});
  MakeFile(dir + "/other", {1001, 100, 0640});
  MakeFile(dir + "/suid", {1000, 50, 06755});
  Changer c({{1000, 2000}}, {{50, 51}});
  Walk(c, dir);
  EXPECT_EQ(OwnedOf(dir + "/mapped"), (Owned{2000, 100, 0640}));
  EXPECT_EQ(OwnedOf(dir + "/other"), (Owned{1001, 100, 0640}));
  EXPECT_EQ(OwnedOf(dir + "/suid"), (Owned{2000, 51, 06755}));
  EXPECT_EQ(Output(), "\n01000:00100 -> 02000:00100\t" + dir + "/mapped" +
                          "\n01000:00050 -> 02000:00051\t" + dir + "/suid");
}

// Records of entries with the same ids in different directories each name
// their own directory (the writer keeps the part before the name from one
// record to the next), also where one directory's path is a prefix of
// another's.
TEST_F(ChangerTest, RecordsNameEachEntrysOwnDirectory) {
  const std::string dir = tmp_.File("t");
  MakeDir(dir, {1000, 1000, 0755});
  std::vector<std::string> want = {dir};
  for (const char* sub : {"a", "ab", "a/b"}) {
    MakeDir(dir + "/" + sub, {1000, 1000, 0755});
    MakeFile(dir + "/" + sub + "/f", {1000, 1000, 0644});
    want.push_back(dir + "/" + sub);
    want.push_back(dir + "/" + sub + "/f");
  }
  Changer c({{1000, 2000}}, {{1000, 2000}});
  Walk(c, dir);
  const std::string out = Output();
  std::vector<std::string> got;
  for (std::string_view line : SplitAll(out, '\n')) {
    if (line.empty()) continue;
    const std::string_view ids = "01000:01000 -> 02000:02000\t";
    ASSERT_EQ(line.substr(0, ids.size()), ids) << line;
    got.emplace_back(line.substr(ids.size()));
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// With a map that swaps two ids, a file with two names must move once.
TEST_F(ChangerTest, HardLinkedInodeMovesOnce) {
  const std::string dir = tmp_.File("t");
  MakeDir(dir, {0, 0, 0755});
  MakeDir(dir + "/a", {0, 0, 0755});
  MakeDir(dir + "/b", {0, 0, 0755});
  MakeFile(dir + "/a/f", {1000, 1000, 0644});
  ASSERT_EQ(link((dir + "/a/f").c_str(), (dir + "/b/f").c_str()), 0);
  ASSERT_EQ(link((dir + "/a/f").c_str(), (dir + "/g").c_str()), 0);
  Changer c({{1000, 1001}, {1001, 1000}}, {});
  Walk(c, dir);
  EXPECT_EQ(OwnedOf(dir + "/g"), (Owned{1001, 1000, 0644}));
  std::string out = Output();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// Neither re-owning nor decoding may strip a program's file capabilities or
// set-id bits: met by bare path and in a walk (whose threads name entries
// from a working directory of their own), with the descriptor-relative
// attribute and mode calls and with the path forms an older kernel gets.
TEST_F(ChangerTest, CapabilitiesSurviveOwnerChange) {
  // Version 2 capability set: effective, cap_net_raw permitted.
  const unsigned char caps[20] = {0x01, 0, 0, 0x02, 0, 0x20, 0, 0, 0, 0,
                                  0,    0, 0, 0,    0, 0,    0, 0, 0, 0};
  const std::string want(reinterpret_cast<const char*>(caps), sizeof(caps));
  auto caps_of = [](const std::string& path) {
    char buf[64];
    ssize_t n = getxattr(path.c_str(), "security.capability", buf, sizeof(buf));
    return n < 0 ? std::string("none") : std::string(buf, n);
  };
  struct Restore {
    ~Restore() { UseOldKernelCallsForTesting(false); }
  } restore;
  for (const bool old_kernel : {false, true}) {
    for (const bool walk : {false, true}) {
      SCOPED_TRACE(std::string(old_kernel ? "old kernel, " : "new kernel, ") +
                   (walk ? "walk" : "bare path"));
      UseOldKernelCallsForTesting(old_kernel);
      const std::string dir = tmp_.File(std::to_string(old_kernel) + std::to_string(walk));
      MakeDir(dir, {0, 0, 0755});
      // Also on a file that is not executable (yet): chmod +x must find them.
      const std::string plain = dir + "/plain";
      MakeFile(plain, {1000, 1000, 0644});
      const std::string file = dir + "/ping";
      MakeFile(file, {1000, 1000, 04755});
      // So many other attributes that their names overflow the first look.
      const std::string crowded = dir + "/crowded";
      MakeFile(crowded, {1000, 1000, 0755});
      for (int i = 0; i < 40; ++i) {
        const std::string name = "user.padding_attribute_" + std::to_string(i);
        if (setxattr(crowded.c_str(), name.c_str(), "x", 1, 0) != 0) {
          GTEST_SKIP() << "file system without user attributes";
        }
      }
      for (const std::string& f : {plain, file, crowded}) {
        if (setxattr(f.c_str(), "security.capability", caps, sizeof(caps), 0) != 0) {
          GTEST_SKIP() << "file system without capability attributes";
        }
      }
      // Files without capabilities between them, with no attribute at all
      // and with another one, in an order (the walk's, by name) that meets
      // capabilities both after a file with no attribute names and after
      // one with some.
      const std::string bare = dir + "/a_bare";
      const std::string labelled = dir + "/labelled";
      const std::string bare2 = dir + "/m_bare";
      for (const std::string& f : {bare, labelled, bare2}) MakeFile(f, {1000, 1000, 0644});
      ASSERT_EQ(setxattr(labelled.c_str(), "user.label", "x", 1, 0), 0);
      const std::vector<std::string> in_order = {bare, crowded, labelled, bare2, file, plain};
      Changer c({{1000, 1500}}, {});
      c.set_output(out_.get());
      testing::internal::CaptureStderr();
      if (walk) {
        Walk(c, dir);
      } else {
        for (const std::string& f : in_order) {
          EXPECT_TRUE(c.Processed(InfoOf(f), Location::At(f)).ok()) << f;
        }
      }
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(OwnedOf(plain), (Owned{1500, 1000, 0644}));
      EXPECT_EQ(OwnedOf(file), (Owned{1500, 1000, 04755}));
      EXPECT_EQ(OwnedOf(crowded), (Owned{1500, 1000, 0755}));
      for (const std::string& f : {plain, file, crowded}) EXPECT_EQ(caps_of(f), want) << f;
      for (const std::string& f : {bare, labelled, bare2}) {
        EXPECT_EQ(OwnedOf(f), (Owned{1500, 1000, 0644})) << f;
        EXPECT_EQ(caps_of(f), "none") << f;
      }

      const std::string encoded = dir + "/[7:8:493]ping";
      ASSERT_EQ(rename(file.c_str(), encoded.c_str()), 0);
      Decoder decoder;
      ASSERT_TRUE(decoder.Processed(InfoOf(encoded), Location::At(encoded)).ok());
      EXPECT_EQ(OwnedOf(file), (Owned{8, 7, 0755}));
      EXPECT_EQ(caps_of(file), want);
    }
  }
}

// A run killed part-way leaves inodes recorded but in any state between
// before and after. Resumed with the same journal, each ends mapped once
// from what it had before, with its special bits and capabilities.
TEST_F(ChangerTest, ResumedRunMapsFromTheJournal) {
  const std::string dir = tmp_.File("t");
  MakeDir(dir, {0, 0, 0755});
  MakeFile(dir + "/done", {1000, 1000, 04755});       // recorded, moved, bit lost
  MakeFile(dir + "/recorded", {1000, 1000, 02755});   // recorded, not yet moved
  MakeFile(dir + "/untouched", {1001, 1001, 04755});  // never recorded
  MakeDir(dir + "/sub", {1000, 1001, 0750});          // recorded, moved
  const char caps[] = "\x01\0\0\x02\0\x20\0\0\0\0\0\0\0\0\0\0\0\0\0\0";
  const std::string want(caps, 20);
  const bool with_caps = setxattr((dir + "/done").c_str(), "security.capability", caps, 20, 0) == 0;

  const std::string command = "swap";
  auto journal = Journal::Open(tmp_.File("j"), command);
  ASSERT_TRUE(journal.ok()) << journal.status().message();
  std::string batch;
  for (const char* name : {"done", "recorded", "sub"}) {
    FileInfo f = InfoOf(dir + "/" + name);
    ASSERT_TRUE(
        Journal::Encode(
            {f.dev, f.ino, f.uid, f.gid, f.mode, name[0] == 'd' && with_caps ? want : ""}, batch)
            .ok());
  }
  ASSERT_TRUE((*journal)->Commit(batch).ok());
  journal->reset();
  // What the killed run got done: the owner changes, nothing put back.
  ASSERT_EQ(chown((dir + "/done").c_str(), 1001, 1001), 0);
  ASSERT_EQ(chown((dir + "/sub").c_str(), 1001, 1000), 0);

  journal = Journal::Open(tmp_.File("j"), command);
  ASSERT_TRUE(journal.ok());
  EXPECT_EQ((*journal)->loaded(), 3u);
  EXPECT_FALSE((*journal)->complete());
  Changer c({{1000, 1001}, {1001, 1000}}, {{1000, 1001}, {1001, 1000}});
  c.set_journal(journal->get());
  Walk(c, dir);
  EXPECT_EQ(OwnedOf(dir + "/done"), (Owned{1001, 1001, 04755}));
  if (with_caps) {
    char buf[64];
    ssize_t n = getxattr((dir + "/done").c_str(), "security.capability", buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), want);
  }
  EXPECT_EQ(OwnedOf(dir + "/recorded"), (Owned{1001, 1001, 02755}));
  EXPECT_EQ(OwnedOf(dir + "/untouched"), (Owned{1000, 1000, 04755}));
  EXPECT_EQ(OwnedOf(dir + "/sub"), (Owned{1001, 1000, 0750}));
  // Only what moved in this run is printed.
  EXPECT_EQ(Output(), "\n01000:01000 -> 01001:01001\t" + dir + "/recorded" +
                          "\n01001:01001 -> 01000:01000\t" + dir + "/untouched");

  // Another command may not take over an unfinished journal; a finished one
  // may be started afresh.
  EXPECT_THAT(Journal::Open(tmp_.File("j"), "other").status().message(),
              testing::HasSubstr("unfinished run of another command"));
  ASSERT_TRUE((*journal)->MarkComplete().ok());
  journal->reset();
  auto again = Journal::Open(tmp_.File("j"), command);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)->complete());
  again = Journal::Open(tmp_.File("j"), "other");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)->complete());
  EXPECT_EQ((*again)->loaded(), 0u);
}

std::string Record(uint64_t ino, std::string caps = "") {
  std::string out;
  EXPECT_TRUE(Journal::Encode({1, ino, 3, 4, 5, std::move(caps)}, out).ok());
  return out;
}

void PutAt(const std::string& path, off_t at, const std::string& data) {
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(pwrite(fd.get(), data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
}

// What a crash can leave between good records: slots still zeros (a batch
// after them was durable first) and a torn record. Both are skipped, the
// records after them are kept, and a resumed run adds after the last slot
// written, so nothing is lost on the next resume either.
TEST(JournalTest, ZerosAndTornRecordsSkippedResumeAddsAfterThem) {
  TempDir tmp;
  const std::string path = tmp.File("j");
  const off_t records_at = 8 + 4 + 1;  // magic, length, command "c"
  constexpr off_t kSlot = Journal::kRecordSize;
  {
    auto j = Journal::Open(path, "c");
    ASSERT_TRUE(j.ok());
    ASSERT_TRUE((*j)->Commit(Record(2, "caps")).ok());
    EXPECT_GT(std::filesystem::file_size(path), static_cast<size_t>(records_at + kSlot));
  }
  PutAt(path, records_at + kSlot, Record(3).substr(0, 20));  // torn
  PutAt(path, records_at + 3 * kSlot, Record(4));            // after a slot of zeros
  for (uint64_t ino : {5, 6}) {
    auto j = Journal::Open(path, "c");
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)->loaded(), ino - 3);
    ASSERT_NE((*j)->Find(1, 2), nullptr);
    EXPECT_EQ((*j)->Find(1, 2)->caps, "caps");
    EXPECT_EQ((*j)->Find(1, 3), nullptr);
    EXPECT_NE((*j)->Find(1, 4), nullptr);
    ASSERT_TRUE((*j)->Commit(Record(ino)).ok());
  }
  auto j = Journal::Open(path, "c");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)->loaded(), 4u);
  // A finished journal keeps no zeros.
  ASSERT_TRUE((*j)->MarkComplete().ok());
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<size_t>(records_at + 7 * kSlot));
  std::string batch;
  EXPECT_FALSE(Journal::Encode({1, 2, 3, 4, 5, std::string(25, 'x')}, batch).ok());

  testing_util::WriteFile(tmp.File("other"), "precious text");
  EXPECT_THAT(Journal::Open(tmp.File("other"), "c").status().message(),
              testing::HasSubstr("no journal"));
  EXPECT_EQ(testing_util::ReadFile(tmp.File("other")), "precious text");
}

// A journal of the first format (records appended, no zeros), left with a
// torn last record: loaded, and resumed in record slots under the current
// magic, so that the records the resumed run adds are read back.
TEST(JournalTest, FirstFormatResumed) {
  TempDir tmp;
  const std::string path = tmp.File("j");
  testing_util::WriteFile(
      path, std::string("TMSLJRN1\1\0\0\0c", 13) + Record(2) + Record(3).substr(0, 20));
  {
    auto j = Journal::Open(path, "c");
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)->loaded(), 1u);
    ASSERT_TRUE((*j)->Commit(Record(4)).ok());
  }
  auto j = Journal::Open(path, "c");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)->loaded(), 2u);
  EXPECT_NE((*j)->Find(1, 4), nullptr);
  EXPECT_EQ(testing_util::ReadFile(path).substr(0, 8), "TMSLJRN2");
}

// Batches from many threads at once, across several growths of the file:
// every record is read back.
TEST(JournalTest, ConcurrentBatchesAllReadBack) {
  TempDir tmp;
  constexpr int kThreads = 8, kBatches = 40, kPerBatch = 8;
  {
    auto j = Journal::Open(tmp.File("j"), "c");
    ASSERT_TRUE(j.ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int b = 0; b < kBatches; ++b) {
          std::string batch;
          for (int i = 0; i < kPerBatch; ++i) batch += Record((t * kBatches + b) * kPerBatch + i);
          EXPECT_TRUE((*j)->Commit(batch).ok());
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  auto j = Journal::Open(tmp.File("j"), "c");
  ASSERT_TRUE(j.ok());
  ASSERT_EQ((*j)->loaded(), static_cast<size_t>(kThreads * kBatches * kPerBatch));
  for (uint64_t ino = 0; ino < kThreads * kBatches * kPerBatch; ++ino) {
    ASSERT_NE((*j)->Find(1, ino), nullptr) << ino;
  }
}

TEST_F(ChangerTest, LinksReownedNotFollowedAndOutOfRangeIdsLeftAlone) {
  const std::string dir = tmp_.File("t");
  MakeDir(dir, {0, 0, 0755});
  MakeFile(dir + "/target", {5, 5, 0644});
  ASSERT_EQ(symlink("target", (dir + "/link").c_str()), 0);
  ASSERT_EQ(lchown((dir + "/link").c_str(), 1000, 1000), 0);
  MakeFile(dir + "/wrap", {7, 7, 0644});
  Changer c({{1000, 2000}, {7, 4294967296LL}}, {{1000, 2000}});
  testing::internal::CaptureStderr();
  Walk(c, dir);
  std::string err = testing::internal::GetCapturedStderr();
  // A link keeping its old owner would belong to whoever gets id 1000 next.
  EXPECT_EQ(OwnedOf(dir + "/link"), (Owned{2000, 2000, 0777}));
  EXPECT_EQ(OwnedOf(dir + "/target"), (Owned{5, 5, 0644}));
  EXPECT_EQ(OwnedOf(dir + "/wrap"), (Owned{7, 7, 0644}));
  EXPECT_THAT(err, testing::HasSubstr("id out of range: 4294967296"));
  EXPECT_EQ(Output(), "\n01000:01000 -> 02000:02000\t" + dir + "/link");
}

}  // namespace
}  // namespace tamsel
