#include "lib/base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

struct Opts {
  std::string path;
  std::string level;
  int timeout = -1;
  bool debug = true;  // AddBool resets it.
  bool change = false;
};

void Declare(FlagSet& f, Opts& o) {
  f.AddString("path", &o.path, "", "path dir");
  f.AddString("logLevel", &o.level, "info", "change logging level");
  f.AddInt("preTimeout", &o.timeout, 600, "set time out");
  f.AddBool("debug", &o.debug, "debug output");
  f.AddBool("change", &o.change, "change");
}

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    int timeout;
    bool debug;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "", 600, false, {}},
      {{"-path", "/a"}, "/a", 600, false, {}},
      {{"-path=/a=b"}, "/a=b", 600, false, {}},
      {{"--path", "/a", "--debug"}, "/a", 600, true, {}},
      {{"-path="}, "", 600, false, {}},
      {{"-preTimeout", "-5"}, "", -5, false, {}},
      {{"-preTimeout=+7"}, "", 7, false, {}},
      {{"-debug=false", "-debug=TRUE"}, "", 600, true, {}},
      // A switch never swallows the next argument; parsing stops there.
      {{"-debug", "x", "-path", "/a"}, "", 600, true, {"x", "-path", "/a"}},
      {{"-", "-debug"}, "", 600, false, {"-", "-debug"}},
      {{"--", "-debug"}, "", 600, false, {"-debug"}},
      // The value of a text option may itself look like an option.
      {{"-path", "-debug"}, "-debug", 600, false, {}},
      {{"-path", "/a", "-path", "/b"}, "/b", 600, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Opts o;
    FlagSet f("tool");
    Declare(f, o);
    FlagSet::Outcome r = f.Parse(c.args);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(o.path, c.path);
    EXPECT_EQ(o.timeout, c.timeout);
    EXPECT_EQ(o.debug, c.debug);
    EXPECT_EQ(o.level, "info");
    EXPECT_EQ(f.Args(), c.rest);
  }
}

TEST(FlagSetTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome::Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {{"-nope"}, FlagSet::Outcome::kError, "unknown option: -nope"},
      {{"-path"}, FlagSet::Outcome::kError, "option needs a value: -path"},
      {{"-preTimeout", "abc"},
       FlagSet::Outcome::kError,
       "invalid value \"abc\" for option -preTimeout"},
      {{"-preTimeout=99999999999"},
       FlagSet::Outcome::kError,
       "invalid value \"99999999999\" for option -preTimeout"},
      {{"-preTimeout="}, FlagSet::Outcome::kError, "invalid value \"\" for option -preTimeout"},
      {{"-debug=yes"}, FlagSet::Outcome::kError, "invalid value \"yes\" for option -debug"},
      {{"---path", "x"}, FlagSet::Outcome::kError, "bad option syntax: ---path"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad option syntax: -=x"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-debug", "-help", "-nope"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Opts o;
    FlagSet f("tool");
    Declare(f, o);
    FlagSet::Outcome r = f.Parse(c.args);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(FlagSetTest, SingleDashOnlyRejectsDoubleDash) {
  Opts o;
  FlagSet f("tool");
  Declare(f, o);
  f.set_allow_double_dash(false);
  EXPECT_EQ(f.Parse(std::vector<std::string>{"--path", "x"}).kind, FlagSet::Outcome::kError);
  EXPECT_TRUE(f.Parse(std::vector<std::string>{"-path", "x"}).ok());
  EXPECT_TRUE(f.IsSet("path"));
  EXPECT_FALSE(f.IsSet("debug"));
}

TEST(FlagSetTest, UsageSortedByNameWithDefaults) {
  Opts o;
  FlagSet f("tool");
  Declare(f, o);
  EXPECT_EQ(f.Usage(),
            "Usage of tool:\n"
            "  -change\n    \tchange\n"
            "  -debug\n    \tdebug output\n"
            "  -logLevel string\n    \tchange logging level (default \"info\")\n"
            "  -path string\n    \tpath dir\n"
            "  -preTimeout int\n    \tset time out (default 600)\n");
}

TEST(FlagSetTest, ArgvSkipsProgramPath) {
  Opts o;
  FlagSet f("tool");
  Declare(f, o);
  const char* argv[] = {"/bin/tool", "-path", "p", "rest"};
  ASSERT_TRUE(f.Parse(4, argv).ok());
  EXPECT_EQ(o.path, "p");
  EXPECT_EQ(f.Args(), std::vector<std::string>{"rest"});
}

}  // namespace
}  // namespace base
