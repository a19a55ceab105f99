#include "lib/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lib/testing/test_util.h"

namespace {

using testing_util::TempDir;
using testing_util::WriteFile;

struct TestConfig {
  std::string LogFileName;
  int64_t Ping = -7;
  std::string Name;
  bool Flag = true;
  int64_t Broken = 99;
  std::vector<lib::CfgField> CfgFields() {
    return {lib::CfgText("LogFileName", "/var/log/x.log", &LogFileName),
            lib::CfgInt("Ping", "15", &Ping), lib::CfgText("Name", "Сервер", &Name),
            lib::CfgBool("Flag", "true", &Flag), lib::CfgInt("Broken", "nope", &Broken)};
  }
};

// Runs the loader with exe/cwd/etc pointed into one temp tree and captures
// what it prints.
class CfgLoadTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/exe", "/cwd", "/etc"}) mkdir((tmp_.path() + d).c_str(), 0755);
    char buf[4096];
    old_cwd_ = getcwd(buf, sizeof buf);
    ASSERT_EQ(chdir((tmp_.path() + "/cwd").c_str()), 0);
    lib::CfgSetSearchDirsForTest(tmp_.path() + "/exe", tmp_.path() + "/etc");
  }
  void TearDown() override {
    lib::CfgSetSearchDirsForTest("", "");
    (void)chdir(old_cwd_.c_str());
  }
  std::string Dir(const char* d) const { return tmp_.path() + "/" + d; }
  void Put(const char* dir, const std::string& text) { WriteFile(Dir(dir) + "/t.ini", text); }
  lib::CfgLoadResult Load(TestConfig& c) {
    testing::internal::CaptureStdout();
    lib::CfgLoadResult r = lib::CfgLoad("t.ini", c);
    out_ = testing::internal::GetCapturedStdout();
    return r;
  }

  TempDir tmp_;
  std::string old_cwd_;
  std::string out_;
};

TEST_F(CfgLoadTest, SearchOrderIsProgramDirThenWorkingDirThenEtc) {
  struct Case {
    std::vector<const char*> present;
    const char* winner;
  };
  const Case cases[] = {
      {{"exe", "cwd", "etc"}, "exe"},
      {{"exe", "etc"}, "exe"},
      {{"cwd", "etc"}, "cwd"},
      {{"etc"}, "etc"},
  };
  for (const Case& c : cases) {
    for (const char* d : {"exe", "cwd", "etc"}) unlink((Dir(d) + "/t.ini").c_str());
    for (const char* d : c.present) Put(d, std::string("[application]\nName=") + d + "\n");
    TestConfig cfg;
    lib::CfgLoadResult r = Load(cfg);
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(r.fullpath, Dir(c.winner) + "/t.ini");
    EXPECT_EQ(cfg.Name, c.winner);
    EXPECT_NE(out_.find("] Найден конфигурационный файл: " + Dir(c.winner) + "/t.ini\n"),
              std::string::npos)
        << out_;
  }
}

TEST_F(CfgLoadTest, NoFileAnywhereFillsDefaultsAndPrintsTable) {
  TestConfig cfg;
  lib::CfgLoadResult r = Load(cfg);
  EXPECT_EQ(r.err.message(), "Конфигурационный файл не найден!");
  EXPECT_EQ(r.fullpath, "t.ini");
  EXPECT_EQ(cfg.LogFileName, "/var/log/x.log");
  EXPECT_EQ(cfg.Ping, 15);
  EXPECT_EQ(cfg.Name, "Сервер");
  EXPECT_FALSE(cfg.Flag);     // booleans never take their default
  EXPECT_EQ(cfg.Broken, 99);  // unparseable default leaves the field alone
  // Widths count characters: the Cyrillic default pads like a 6-letter word.
  EXPECT_EQ(
      out_,
      "\t- (default) (string)                       LogFileName = /var/log/x.log                \n"
      "\t- (default)  (int)                                Ping = 15                            \n"
      "\t- (default) (string)                              Name = Сервер                        \n"
      "\t- (default)  (int)                              Broken = nope                          "
      "\n");
}

TEST_F(CfgLoadTest, ValuesFromFile) {
  Put("cwd",
      "LogFileName=/before/section\n"
      "[Application]\n"
      "LOGFILENAME=/from/file\n"
      "ping=+15\n"
      "name=\n"
      "flag=TRUE\n"
      "broken=12\n"
      "[other]\nName=elsewhere\n");
  TestConfig cfg;
  lib::CfgLoadResult r = Load(cfg);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(cfg.LogFileName, "/from/file");
  EXPECT_EQ(cfg.Ping, 15);
  EXPECT_EQ(cfg.Name, "Сервер");
  EXPECT_TRUE(cfg.Flag);
  EXPECT_EQ(cfg.Broken, 12);
  EXPECT_NE(out_.find("\t- (config)  (string)                       LogFileName = /from/file"),
            std::string::npos);
  EXPECT_NE(out_.find("\t- (config)  (int)                                Ping = +15       "),
            std::string::npos);
  EXPECT_NE(out_.find("\t- (default) (string)                              Name = Сервер"),
            std::string::npos);
  EXPECT_EQ(lib::CfgGetKey("PING"), "+15");
  EXPECT_EQ(lib::CfgGetKey("missing"), "");
}

TEST_F(CfgLoadTest, IntegerAndBooleanParsing) {
  struct Case {
    const char* ping;  // nullptr: key absent
    int64_t want_ping;
    bool ping_from_file;
  };
  const Case ints[] = {{"42", 42, true},   {"-3", -3, true},    {"abc", 15, false},
                       {"+-3", 15, false}, {"1.5", 15, false},  {"99999999999999999999", 15, false},
                       {"", 15, false},    {nullptr, 15, false}};
  for (const Case& c : ints) {
    Put("cwd",
        std::string("[application]\n") + (c.ping ? std::string("Ping=") + c.ping + "\n" : ""));
    TestConfig cfg;
    ASSERT_TRUE(Load(cfg).err.ok());
    EXPECT_EQ(cfg.Ping, c.want_ping) << (c.ping ? c.ping : "absent");
    EXPECT_NE(out_.find(c.ping_from_file ? "(config)  (int)" : "(default)  (int)      "),
              std::string::npos)
        << out_;
  }
  struct BoolCase {
    const char* line;
    bool want;
  };
  const BoolCase bools[] = {
      {"Flag=TRUE\n", true}, {"Flag=true\n", true}, {"Flag=1\n", true}, {"Flag=yes\n", false},
      {"Flag=0\n", false},   {"Flag=\n", false},    {"", false}};
  for (const BoolCase& c : bools) {
    Put("cwd", std::string("[application]\n") + c.line);
    TestConfig cfg;
    ASSERT_TRUE(Load(cfg).err.ok());
    EXPECT_EQ(cfg.Flag, c.want) << c.line;
    EXPECT_EQ(out_.find("Flag"), std::string::npos);  // booleans print no row
  }
}

TEST_F(CfgLoadTest, UnreadableFileGivesErrorAndDefaults) {
  const std::string ini = Dir("cwd") + "/t.ini";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string err;
  } cases[] = {
      {"unparseable", [&] { Put("cwd", "[application]\nPing=42\nthis line has no delimiter\n"); },
       ini + ": syntax error at line 3"},
      // A directory in the file's place: found by the search, then refused.
      {"directory", [&] { ASSERT_EQ(mkdir(ini.c_str(), 0755), 0); },
       "read " + ini + ": Is a directory"},
  };
  for (const Case& c : cases) {
    unlink(ini.c_str());
    rmdir(ini.c_str());
    c.make();
    TestConfig cfg;
    lib::CfgLoadResult r = Load(cfg);
    EXPECT_EQ(r.err.message(), c.err) << c.what;
    EXPECT_EQ(r.fullpath, ini) << c.what;
    EXPECT_EQ(cfg.Ping, 15) << c.what;
    EXPECT_EQ(cfg.Name, "Сервер") << c.what;
    EXPECT_NE(out_.find("] Не могу прочитать конфиг! Ошибка:" + c.err + "\n"), std::string::npos)
        << out_;
  }
}

TEST_F(CfgLoadTest, LongestLineTheReaderTakes) {
  // 199 bytes is the reader's limit; one more must be reported, not cut.
  std::string value(199 - std::string("Name=").size(), 'v');
  Put("cwd", "[application]\nName=" + value + "\n");
  TestConfig cfg;
  ASSERT_TRUE(Load(cfg).err.ok());
  EXPECT_EQ(cfg.Name, value);

  Put("cwd", "[application]\nName=" + value + "v\nPing=3\n");
  lib::CfgLoadResult r = Load(cfg);
  EXPECT_EQ(r.err.message(), Dir("cwd") + "/t.ini: line 2 is longer than 199 bytes");
  EXPECT_EQ(cfg.Name, "Сервер");
  EXPECT_EQ(cfg.Ping, 15);
}

TEST_F(CfgLoadTest, NonRecordIsReported) {
  int not_a_record = 5;
  testing::internal::CaptureStdout();
  (void)lib::CfgLoad("t.ini", not_a_record);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(not_a_record, 5);
  EXPECT_NE(out.find(std::string(typeid(int).name()) + "  ISNOT\n"), std::string::npos);
}

}  // namespace
