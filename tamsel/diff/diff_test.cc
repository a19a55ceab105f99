#include "tamsel/diff/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "lib/testing/test_util.h"

namespace tamsel {
namespace {

using testing::HasSubstr;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

base::Result<NameMap> Parse(std::string_view text, bool is_new = true) {
  StringReader r(text);
  return parseFile(NameMap(), r, 0, 2, is_new, "f");
}

TEST(ParseFileLinesTest, LineRules) {
  const struct {
    std::string text;
    NameMap want;
    const char* error;  // empty: success
  } cases[] = {
      {"root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/sh",
       {{"root", {0, {}}}, {"alice", {1000, {}}}},
       ""},
      {"wheel:x:10:root,alice\r\nwheel:x:11:\n", {{"wheel", {11, {}}}}, ""},
      {"a:x:1\nshort:x\n", {}, "f:2: bad format line short:x"},
      {"a:x:1\n\nb:x:2\n", {}, "f:2: bad format line "},
      {"big:x:4294967296\n",
       {},
       "f:1: bad format guid 4294967296: parse \"4294967296\": value out of range"},
      {"neg:x:+1\n", {}, "f:1: bad format guid +1: parse \"+1\": invalid syntax"},
      {"max:x:4294967295", {{"max", {4294967295u, {}}}}, ""},
      // An over-long line is an error, not a quiet end of the file that
      // would drop every account after it; also as the last line.
      {"a:x:1\n" + std::string(kMaxLine, 'z') + "\nb:x:2\n",
       {},
       "f:2: line longer than 65536 bytes"},
      {"a:x:1\n" + std::string(kMaxLine, 'z'), {}, "f:2: line longer than 65536 bytes"},
      // The longest line that still counts: 65535 bytes and its line feed.
      {"a:x:1\n" + std::string(kMaxLine - 5, 'z') + ":x:5\n",
       {{"a", {1, {}}}, {std::string(kMaxLine - 5, 'z'), {5, {}}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    base::Result<NameMap> m = Parse(c.text);
    if (*c.error) {
      EXPECT_EQ(m.status().message(), c.error);
    } else {
      ASSERT_TRUE(m.ok()) << m.status().message();
      EXPECT_EQ(*m, c.want);
    }
  }
}

class DiffDirsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(tmp_.File("old").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp_.File("new").c_str(), 0755), 0);
  }
  void Write(const char* dir, const char* file, const std::string& text) {
    WriteFile(tmp_.File(std::string(dir) + "/" + file), text);
  }
  std::string Old() { return tmp_.File("old"); }
  std::string New() { return tmp_.File("new"); }
  TempDir tmp_;
};

TEST_F(DiffDirsTest, KeepsOnlyNamesWhoseIdChanged) {
  Write("old", "passwd", "root:x:0:0::/:\nalice:x:1000:1000::/:\ngone:x:5:5::/:\nsame:x:7:7::/:\n");
  Write("new", "passwd",
        "root:x:0:0::/:\nalice:x:1001:1001::/:\nfresh:x:6:6::/:\nsame:x:7:7::/:\n");
  Write("old", "group", "wheel:x:10:root,alice\na<b>&c:x:20:\n");
  Write("new", "group", "wheel:x:11:root\na<b>&c:x:21:\n");
  base::Result<Diff> d = ParseAll(Old(), New());
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->Passwd, (NameMap{{"alice", {1001, 1000}}}));
  EXPECT_EQ(d->Group, (NameMap{{"a<b>&c", {21, 20}}, {"wheel", {11, 10}}}));

  const std::string file = tmp_.File("diff.json");
  ASSERT_TRUE(Create(Old(), New(), file).ok());
  EXPECT_EQ(ReadFile(file),
            "{\n"
            "    \"group\": {\n"
            "        \"a\\u003cb\\u003e\\u0026c\": {\n"
            "            \"new_id\": 21,\n"
            "            \"old_id\": 20\n"
            "        },\n"
            "        \"wheel\": {\n"
            "            \"new_id\": 11,\n"
            "            \"old_id\": 10\n"
            "        }\n"
            "    },\n"
            "    \"passwd\": {\n"
            "        \"alice\": {\n"
            "            \"new_id\": 1001,\n"
            "            \"old_id\": 1000\n"
            "        }\n"
            "    }\n"
            "}\n");
  base::Result<Diff> back = ParseFile(file);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, *d);
}

TEST_F(DiffDirsTest, NothingChangedGivesEmptyMaps) {
  for (const char* dir : {"old", "new"}) {
    Write(dir, "passwd", "root:x:0:0::/:\n");
    Write(dir, "group", "root:x:0:\n");
  }
  WriteFile(tmp_.File("diff.json"), "previous content that is longer than the new one");
  ASSERT_TRUE(Create(Old(), New(), tmp_.File("diff.json")).ok());
  EXPECT_EQ(ReadFile(tmp_.File("diff.json")), "{\n    \"group\": {},\n    \"passwd\": {}\n}\n");
}

TEST_F(DiffDirsTest, ErrorsNameTheFile) {
  Write("old", "group", "g:x:1:\n");
  Write("old", "passwd", "u:x:1:1::/:\n");
  Write("new", "passwd", "u:x:2:2::/:\n");
  base::Result<Diff> d = ParseAll(Old(), New());
  EXPECT_EQ(d.status().message(),
            "can't open group file " + New() + "/group: No such file or directory");

  Write("new", "group", "g:x:1:\n");
  ASSERT_EQ(mkdir(tmp_.File("old/passwd2").c_str(), 0755), 0);
  ASSERT_EQ(rename(tmp_.File("old/passwd").c_str(), tmp_.File("old/gone").c_str()), 0);
  ASSERT_EQ(rename(tmp_.File("old/passwd2").c_str(), tmp_.File("old/passwd").c_str()), 0);
  d = ParseAll(Old(), New());
  EXPECT_EQ(d.status().message(), "read " + Old() + "/passwd: Is a directory");
}

TEST(CreateTest, FailureIsReturned) {
  TempDir tmp;
  EXPECT_EQ(Create(tmp.File("none"), tmp.File("none"), tmp.File("d")).message(),
            "can't open group file " + tmp.File("none/group") + ": No such file or directory");
}

TEST(DecodeDiffTest, Forms) {
  const struct {
    const char* json;
    Diff want;
    const char* error;  // substring; empty: success
  } cases[] = {
      {R"({"GROUP":{"g":{"NEW_ID":2,"Old_Id":1,"x":"y"}},"other":[1],"passwd":null} trailing)",
       {{{"g", {2, 1}}}, {}},
       ""},
      {R"({"passwd":{"u":{"new_id":5}}, "group":{"n":null}})", {{{"n", {}}}, {{"u", {5, {}}}}}, ""},
      {R"({"passwd":{"u":{"new_id":1,"old_id":null}}}{"group":{"x":{}}})",
       {{}, {{"u", {1, {}}}}},
       ""},
      {"null", {}, ""},
      {R"({"passwd":{"u":{"new_id":-1}}})", {}, "is not an unsigned 32-bit id"},
      {R"({"passwd":{"u":{"new_id":4294967296}}})", {}, "is not an unsigned 32-bit id"},
      {R"({"passwd":{"u":{"new_id":1.5}}})", {}, "is not an unsigned 32-bit id"},
      {R"({"group":[]})", {}, "group is not an object"},
      {"[1]", {}, "not an object"},
      {"", {}, "decode diff file: "},
      {"{\"group\":", {}, "decode diff file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    base::Result<Diff> d = DecodeDiff(c.json);
    if (*c.error) {
      EXPECT_THAT(d.status().message(), HasSubstr(c.error));
    } else {
      ASSERT_TRUE(d.ok()) << d.status().message();
      EXPECT_EQ(*d, c.want);
    }
  }
  EXPECT_THAT(ParseFile("/nonexistent/diff").status().message(), HasSubstr("/nonexistent/diff"));
  // A directory is an error naming it, not an exception out of a stream.
  EXPECT_EQ(ParseFile("/").status().message(), "read /: Is a directory");
}

TEST(DecodeDiffTest, ManyNamesReadInOnePass) {
  // A document built in memory as an ordered object costs a scan per key;
  // 200,000 names would take over a minute that way, a million hours.
  std::string text = "{\"passwd\":{";
  for (int i = 0; i < 200000; ++i) {
    text += (i ? ",\"u" : "\"u") + std::to_string(i) + "\":{\"new_id\":" + std::to_string(i + 1) +
            ",\"old_id\":" + std::to_string(i) + "}";
  }
  text += "}}";
  base::Result<Diff> d = DecodeDiff(text);
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->Passwd.size(), 200000u);
  EXPECT_EQ(d->Passwd["u199999"], (diff{200000, 199999}));
}

TEST(ToChangerTest, SkipsIncompletePairsAndKeepsFirstOfConflict) {
  Diff d;
  d.Passwd = {{"alice", {1001, 1000}}, {"bob", {2000, 1000}}, {"half", {5, {}}}, {"x", {9, 8}}};
  d.Group = {{"wheel", {11, 10}}, {"twin", {11, 12}}};
  testing::internal::CaptureStderr();
  base::Result<Changer> r = d.ToChanger();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  const Changer& c = *r;
  EXPECT_EQ(c.UID, (IdMap{{1000, 1001}, {8, 9}}));
  EXPECT_EQ(c.GID, (IdMap{{10, 11}, {12, 11}}));
  EXPECT_THAT(err, HasSubstr("diff passwd half: only one id, skipped"));
  EXPECT_THAT(err, HasSubstr("diff passwd bob: old id 1000 to 2000 conflicts with 1000 to 1001 "
                             "of alice, kept 1001"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);

  // 4294967295 means "keep" to an owner change: no id to move to.
  d.Passwd = {{"odd", {4294967295u, 1000}}};
  EXPECT_EQ(d.ToChanger().status().message(), "diff passwd odd: new id 4294967295 is not an id");
}

TEST(EncodeDiffTest, EscapesNamesAsJson) {
  Diff d;
  d.Group = {{std::string("q\"\\\n\x01\xff\xc3\xa9", 8), {1, 2}}};
  std::string out = EncodeDiff(d);
  EXPECT_THAT(out, HasSubstr(R"("q\"\\\n\u0001\ufffd)"
                             "\xc3\xa9\": {"));
  EXPECT_TRUE(DecodeDiff(out).ok());
}

}  // namespace
}  // namespace tamsel
