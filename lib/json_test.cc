#include "lib/json.h"

#include <gtest/gtest.h>

namespace lib {
namespace {

struct Case {
  const char* json;
  const char* path;
  bool isset;
  const char* text;
  bool flag;
};

TEST(JsonFieldTest, AnswersByValueType) {
  const Case cases[] = {
      {R"({"a":null})", "a", false, "", false},
      {R"({"a":0})", "a", true, "0", false},
      {R"({"a":""})", "a", true, "", false},
      {R"({"a":{"b":7}})", "a.b", true, "7", true},
      {R"({"a":{"b":7}})", "a", true, "", false},
      {R"({"a":{"b":7}})", "a.b.c", false, "", false},
      {R"({"a":[1,2]})", "a", true, "", false},
      {R"({"a":true})", "a", true, "1", true},
      {R"({"a":false})", "a", true, "0", false},
      {R"({"a":"True"})", "a", true, "True", true},
      {R"({"a":"true"})", "a", true, "true", true},
      {R"({"a":"1"})", "a", true, "1", true},
      {R"({"a":"TRUE"})", "a", true, "TRUE", false},
      {R"({"a":" 1"})", "a", true, " 1", false},
      {R"({"a":"yes"})", "a", true, "yes", false},
      {R"({"a":0.5})", "a", true, "1", true},
      {R"({"a":-1})", "a", true, "-1", false},
      {R"({"a":12.5})", "a", true, "13", true},
      {R"({"a":-2.5})", "a", true, "-3", false},
      {R"({"a":0.4})", "a", true, "0", true},
      {R"({"a":-0.4})", "a", true, "0", false},
      {R"({"Message":{"status":{"is_lock":"1"}}})", "Message.status.is_lock", true, "1", true},
      {R"({"a":1)", "a", false, "", false},
      {"not json", "a", false, "", false},
      {"", "a", false, "", false},
      {R"([{"a":1}])", "a", false, "", false},
      {R"("a")", "a", false, "", false},
      {"null", "a", false, "", false},
      {R"({"a":"x"} trailing)", "a", false, "", false},
      {"{\"a\":\"x\"}\n", "a", true, "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.json) + " @ " + c.path);
    EXPECT_EQ(JsonIsset(c.json, c.path), c.isset);
    EXPECT_EQ(JsonGetString(c.json, c.path), c.text);
    EXPECT_EQ(JsonGetBool(c.json, c.path), c.flag);
  }
}

TEST(JsonFieldTest, RoundingRulesDiffer) {
  const struct {
    double value;
    const char* away;
    const char* even;
  } cases[] = {
      {12, "12", "12"},    {12.5, "13", "12"},
      {13.5, "14", "14"},  {2.5, "3", "2"},
      {3.5, "4", "4"},     {12.6, "13", "13"},
      {-2.5, "-3", "-2"},  {-0.5, "-1", "0"},
      {0.49999, "0", "0"}, {1e20, "100000000000000000000", "100000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(NumberTextHalfAwayFromZero(c.value), c.away);
    EXPECT_EQ(NumberTextHalfToEven(c.value), c.even);
  }
}

}  // namespace
}  // namespace lib
