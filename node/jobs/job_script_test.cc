#include "node/jobs/job_script.h"

#include <gtest/gtest.h>

namespace node {
namespace {

TEST(AssignmentLine, ParameterLines) {
  struct Case {
    std::string piece;
    std::optional<std::string> want;
  } cases[] = {
      {"%USER% = admin;;", "USER=\"admin\"\n"},
      {"%PORT%=8080;;", "PORT=\"8080\"\n"},
      // A value cannot hold "=": only what follows the last one counts.
      {"%PAIR% = a=b;;", "PAIR=\"b\"\n"},
      {"%EMPTY% = ;;", "EMPTY=\"\"\n"},
      {"%NONE% =;;", std::nullopt},
      {"%NOEND% = value", std::nullopt},
      {"no name = x;;", std::nullopt},
      {"%% = x;;", std::nullopt},
      // Every ";;" goes, and the longest run ending with one is taken.
      {"%A% = x;;y;;", "A=\"xy\"\n"},
      {"%A% = x;; tail", "A=\"x\"\n"},
      // Leading blanks only.
      {"%A% =   spaced out ;;", "A=\"spaced out \"\n"},
      {"%A%\r = v;;\r", "A=\"v\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(AssignmentLine(c.piece), c.want) << c.piece;
}

TEST(AssignmentLine, ValuesStayLiteralAndNamesStayNames) {
  // Everything the shell would still expand between double quotes is escaped.
  EXPECT_EQ(AssignmentLine("%X% = $(rm -rf /) `id` \"q\" \\n $HOME;;"),
            "X=\"\\$(rm -rf /) \\`id\\` \\\"q\\\" \\\\n \\$HOME\"\n");
  EXPECT_EQ(AssignmentLine("%X% = it's;;"), "X=\"it's\"\n");
  for (const char* bad : {"%A B% = v;;", "%A;B% = v;;", "%$(id)% = v;;", "%1X% = v;;",
                          "%A-B% = v;;", "%A\"% = v;;"}) {
    EXPECT_EQ(AssignmentLine(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(AssignmentLine("%_a1% = v;;"), "_a1=\"v\"\n");
}

TEST(BuildJobScript, PlaceholdersParamsAndScriptText) {
  SystemValues sys{"/Velto/mirror", "127.0.0.1", "/Velto", "config"};
  JobScript s = BuildJobScript(
      sys, "cd %SYSTEM_VELTO_ROOT%/bin && ls %SYSTEM_VELTO_ROOT% %OTHER% %SYSTEM_VELTO_CONFIG%",
      "%USER% = admin;;\n%PORT%=8080;;\n\njunk");
  EXPECT_EQ(s.text, "USER=\"admin\"\nPORT=\"8080\"\ncd /Velto/bin && ls /Velto %OTHER% config");
  EXPECT_EQ(s.params,
            "%SYSTEM_VELTO_LOCAL_MIRROR_STORAGE% = /Velto/mirror;;\n"
            "%SYSTEM_VELTO_SERVER_ADDRESS% = 127.0.0.1;;\n"
            "%SYSTEM_VELTO_ROOT% = /Velto;;\n"
            "%SYSTEM_VELTO_CONFIG% = config;;\n");

  // No parameters: exactly the replaced commands, no line feed added.
  EXPECT_EQ(BuildJobScript(sys, "echo %SYSTEM_VELTO_SERVER_ADDRESS%", "").text, "echo 127.0.0.1");
  // Placeholders go one after the other: a value naming a later one is replaced in turn.
  SystemValues odd{"%SYSTEM_VELTO_ROOT%", "a", "/r", "c"};
  EXPECT_EQ(BuildJobScript(odd, "%SYSTEM_VELTO_LOCAL_MIRROR_STORAGE%", "").text, "/r");
}

TEST(IsSafeJobId, RefusesNamesThatLeaveTheRunDirectory) {
  for (const char* ok : {"12", "job-1", "a.b", "...", "ид"}) EXPECT_TRUE(IsSafeJobId(ok)) << ok;
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("../x"),
                          std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(IsSafeJobId(bad)) << bad;
  }
}

}  // namespace
}  // namespace node
