#include "tamsel/tamsel.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/testing/test_util.h"
#include "tamsel/ownership/test_tree.h"

extern char** environ;

namespace tamsel {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

TEST(ValidateTest, RulesInOrder) {
  TempDir tmp;
  auto with = [](auto set) {
    Options o;
    set(o);
    return o;
  };
  const std::string dir = tmp.path();
  const struct {
    Options o;
    const char* error;  // empty: usable
  } cases[] = {
      {with([](Options&) {}), "path required"},
      {with([&](Options& o) { o.path = dir; }), "required encoding or decoding"},
      {with([&](Options& o) { o.path = dir + "/none", o.encoding = true; }), "stat "},
      {with([&](Options& o) { o.path = dir, o.encoding = o.decoding = o.change = true; }),
       "only encoding or decoding"},
      {with([&](Options& o) { o.path = dir, o.encoding = o.decoding = true; }), ""},
      {with([&](Options& o) { o.path = dir, o.change = o.encoding = true; }), ""},
      // from-file looks at nothing else; create-diff ignores the path rules.
      {with([&](Options& o) { o.from_file = o.create_diff = true, o.path = "x"; }),
       "file-diff и path не может быть пустым"},
      {with([&](Options& o) { o.from_file = true, o.path = "/none", o.file_diff = "f"; }), ""},
      {with([&](Options& o) { o.create_diff = true, o.old_dir = "a"; }),
       "Новая и старая директории не назначены (old-dir, new-dir)"},
      {with([&](Options& o) { o.create_diff = true, o.old_dir = "a", o.new_dir = "b"; }),
       "Не знаю куда писать (file-diff)"},
      {with([&](Options& o) {
         o.create_diff = true, o.old_dir = "a", o.new_dir = "b", o.file_diff = "c";
       }),
       ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    base::Status s = Validate(cases[i].o);
    if (*cases[i].error) {
      EXPECT_THAT(s.message(), testing::StartsWith(cases[i].error));
    } else {
      EXPECT_TRUE(s.ok()) << s.message();
    }
  }
  Options missing = with([&](Options& o) { o.path = dir + "/none", o.encoding = true; });
  EXPECT_EQ(Validate(missing).message(), "stat " + dir + "/none: No such file or directory");
}

TEST(ParseFakeRealUIDTest, Forms) {
  const struct {
    const char* text;
    IdMap want;
    const char* error;
  } cases[] = {
      {"1000:2000;1001:2001", {{1000, 2000}, {1001, 2001}}, ""},
      {"5:6;5:7;0:+3", {{5, 7}, {0, 3}}, ""},
      {"0:4294967294", {{0, 4294967294}}, ""},
      // Ids chown cannot take as owners are refused before the walk, not
      // logged once per entry (4294967295 and -1 mean "keep").
      {"1:2;1000:4294967295",
       {},
       "parse fake id position: 1 value: id 4294967295 out of range 0 to 4294967294"},
      {"1000:-5", {}, "parse fake id position: 0 value: id -5 out of range 0 to 4294967294"},
      {"1000:-1", {}, "parse fake id position: 0 value: id -1 out of range 0 to 4294967294"},
      {"-1:3", {}, "parse fake id position: 0 value: id -1 out of range 0 to 4294967294"},
      {"", {}, "str empty"},
      {"1:2;", {}, "parse error position: 1 value: []"},
      {"1:2:3", {}, "parse error position: 0 value: [1 2 3]"},
      {"1:2;10:x", {}, "parse fake id position: 1 value: parse \"x\": invalid syntax"},
      {"99999999999999999999:1",
       {},
       "parse fake id position: 0 value: parse \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<IdMap> m = parseFakeRealUID(c.text);
    if (*c.error) {
      EXPECT_EQ(m.status().message(), c.error);
    } else {
      ASSERT_TRUE(m.ok()) << m.status().message();
      EXPECT_EQ(*m, c.want);
    }
  }
}

TEST(FormatDurationTest, LargestUnitThatApplies) {
  using std::chrono::nanoseconds;
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {850, "850ns"},
      {1500, "1.5µs"},
      {850000000, "850ms"},
      {1234567, "1.234567ms"},
      {1500000000, "1.5s"},
      {123004000000, "2m3.004s"},
      {60000000000, "1m0s"},
      {3600000000000, "1h0m0s"},
      {3723000000001, "1h2m3.000000001s"},
      {-1500000000, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

ToolRun RunTamsel(const std::vector<std::string>& args, const std::string& cwd = "") {
  TempDir io;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, io.File("out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, io.File("err").c_str(), O_WRONLY | O_CREAT, 0600);
  std::string bin = testing_util::BinPath("Tamsel");
  std::vector<char*> argv{bin.data()};
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadFile(io.File("out")), ReadFile(io.File("err"))};
}

constexpr char kStamp[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(TamselProgramTest, OptionErrorsHelpAndFatals) {
  ToolRun r = RunTamsel({});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, MatchesRegex(std::string(kStamp) + "path required\n"));
  EXPECT_EQ(r.out, "");

  r = RunTamsel({"-help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("  -create-diff\n    \tсоздать дифф двух passwd и group\n"));
  EXPECT_LT(r.err.find("-change"), r.err.find("-create-diff"));

  r = RunTamsel({"-bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, testing::StartsWith("unknown option: -bogus\nUsage of Tamsel:\n"));

  r = RunTamsel({"-debug=maybe"});
  EXPECT_EQ(r.status, 2);

  TempDir tmp;
  r = RunTamsel({"--change", "-path", tmp.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, EndsWith(" groupFilename or user required\n"));
  r = RunTamsel({"-change", "-path=" + tmp.path(), "-group", "1:2;"});
  EXPECT_THAT(r.err, EndsWith(" parse groupFilename array: parse error position: 1 value: []\n"));
  r = RunTamsel({"-change", "-path=" + tmp.path(), "-user", "10:x"});
  EXPECT_THAT(r.err,
              EndsWith(" parse user array: parse fake id position: 0 value: parse \"x\": invalid "
                       "syntax\n"));
  r = RunTamsel({"-from-file", "-path", tmp.path(), "-file-diff", tmp.File("none")});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr(tmp.File("none")));
}

TEST(TamselProgramTest, ChangeByMapsPrintsRecordsThenRunningTime) {
  if (!testing_util::IsRoot()) GTEST_SKIP() << "needs root";
  TempDir tmp;
  const std::string dir = tmp.File("t");
  MakeDir(dir, {0, 0, 0755});
  MakeFile(dir + "/a", {1000, 100, 04755});
  // Parsing stops at "stop": the options after it are not taken.
  ToolRun r = RunTamsel(
      {"-change", "-debug", "-user", "1000:2000", "-path", dir, "stop", "-group", "100:200"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("\n01000:00100 -> 02000:00100\t" + dir +
                                  "/arunning time: [0-9.]+(ns|µs|ms|s)\n"));
  EXPECT_EQ(OwnedOf(dir + "/a"), (Owned{2000, 100, 04755}));
}

TEST(TamselProgramTest, DiffThenReownFromFile) {
  if (!testing_util::IsRoot()) GTEST_SKIP() << "needs root";
  TempDir tmp;
  for (const char* d : {"old", "new", "tree"}) ASSERT_EQ(mkdir(tmp.File(d).c_str(), 0755), 0);
  WriteFile(tmp.File("old/passwd"), "alice:x:1000:1000::/:\n");
  WriteFile(tmp.File("new/passwd"), "alice:x:1001:1001::/:\n");
  WriteFile(tmp.File("old/group"), "staff:x:50:\n");
  WriteFile(tmp.File("new/group"), "staff:x:51:\n");
  MakeFile(tmp.File("tree/f"), {1000, 50, 0640});
  const std::string file = tmp.File("diff.json");

  ToolRun r = RunTamsel({"-create-diff", "-old-dir", tmp.File("old"), "-new-dir", tmp.File("new"),
                         "-file-diff", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(
      OwnedOf(file).mode, 0666 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());

  // from-file wins over create-diff: the tree is re-owned, no new diff is made.
  const std::string other = tmp.File("other.json");
  r = RunTamsel({"-from-file", "-create-diff", "-old-dir", tmp.File("old"), "-new-dir",
                 tmp.File("new"), "-file-diff", file, "-path", tmp.File("tree")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(OwnedOf(tmp.File("tree/f")), (Owned{1001, 51, 0640}));
  EXPECT_EQ(r.out, "\n01000:00050 -> 01001:00051\t" + tmp.File("tree/f"));

  // The journal beside the difference file marks the run finished, so the
  // same command again changes nothing.
  EXPECT_TRUE(Exists(file + ".journal"));
  r = RunTamsel({"-from-file", "-file-diff", file, "-path", tmp.File("tree")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("finished already"));
  EXPECT_EQ(OwnedOf(tmp.File("tree/f")), (Owned{1001, 51, 0640}));
}

// Argument faults end the run before anything changes, with one stamped line
// that says what and where.
TEST(TamselProgramTest, ArgumentFaultsStopBeforeAnyChange) {
  if (!testing_util::IsRoot()) GTEST_SKIP() << "needs root";
  TempDir tmp;
  for (const char* d : {"old", "new", "tree", "diffdir"}) {
    ASSERT_EQ(mkdir(tmp.File(d).c_str(), 0755), 0);
  }
  MakeFile(tmp.File("tree/f"), {1000, 1000, 04755});
  WriteFile(tmp.File("old/group"), "g:x:1:\n");
  WriteFile(tmp.File("new/group"), "g:x:2:\n");
  WriteFile(tmp.File("old/passwd"), "a:x:1000:1000::/:\n");
  // One line of 65,536 bytes in the middle: the accounts after it count too.
  WriteFile(tmp.File("new/passwd"),
            "a:x:1001:1001::/:\n" + std::string(65536, 'g') + "\nlate:x:5:5::/:\n");
  WriteFile(tmp.File("bad.json"), R"({"passwd":{"a":{"old_id":1000,"new_id":4294967295}}})");
  const std::string tree = tmp.File("tree");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-from-file", "-file-diff", tmp.File("diffdir"), "-path", tree},
       "read " + tmp.File("diffdir") + ": Is a directory"},
      {{"-from-file", "-file-diff", tmp.File("bad.json"), "-path", tree},
       "diff passwd a: new id 4294967295 is not an id"},
      {{"-create-diff", "-old-dir", tmp.File("old"), "-new-dir", tmp.File("new"), "-file-diff",
        tmp.File("d.json")},
       tmp.File("new/passwd") + ":2: line longer than 65536 bytes"},
      {{"-change", "-user", "1000:4294967295", "-path", tree},
       "parse user array: parse fake id position: 0 value: id 4294967295 out of range"},
      {{"-change", "-group", "1000:-5", "-path", tree}, "id -5 out of range"},
      {{"-encoding", "-path", "."}, "path . names no entry that can be renamed"},
      {{"-change", "-user", "1000:1001", "-path", tree, "-journal", tmp.File("old/group")},
       "journal " + tmp.File("old/group") + " is no journal of this program; not touched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    ToolRun r = RunTamsel(c.args, tree);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, MatchesRegex(std::string(kStamp) + ".*\n"));
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_EQ(OwnedOf(tmp.File("tree/f")), (Owned{1000, 1000, 04755}));
    EXPECT_EQ(OwnedOf(tree), (Owned{0, 0, 0755}));
  }
  EXPECT_FALSE(Exists(tmp.File("tree.journal")));
  EXPECT_EQ(ReadFile(tmp.File("old/group")), "g:x:1:\n");
}

// -path naming a link to a directory (a linked /home): the directory, its
// contents and the link are re-owned; a failure inside the walk is the
// run's exit status.
TEST(TamselProgramTest, LinkedStartAndWalkErrors) {
  if (!testing_util::IsRoot()) GTEST_SKIP() << "needs root";
  TempDir tmp;
  const std::string real = tmp.File("real");
  MakeDir(real, {1000, 1000, 0755});
  MakeFile(real + "/f", {1000, 1000, 0644});
  const std::string link = tmp.File("home");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 1000, 1000), 0);
  ToolRun r = RunTamsel({"-change", "-user", "1000:2000", "-path", link});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(OwnedOf(real), (Owned{2000, 1000, 0755}));
  EXPECT_EQ(OwnedOf(real + "/f"), (Owned{2000, 1000, 0644}));
  EXPECT_EQ(OwnedOf(link).uid, 2000u);

  // Decoding names that carry no owner is an error for each of them.
  r = RunTamsel({"-decoding", "-path", real});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("wrong set: f"));
}

}  // namespace
}  // namespace tamsel
