#include "node/jobs/job_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace node {
namespace {

TEST(JobMessages, ExactCompactLines) {
  EXPECT_EQ(GetJobLine("m1"), R"({"Address":"m1","Message":{"Action":"getjob"}})");
  EXPECT_EQ(
      StatusJobLine("m1", "42", kJobRunning, "ab"),
      R"({"Address":"m1","Message":{"Action":"statusjob","job_id":"42","status":"3","params":"YWI="}})");
  EXPECT_EQ(
      ResultJobLine("m1", "42", kJobFailed, "", "2"),
      R"({"Address":"m1","Message":{"Action":"resultjob","job_id":"42","status":"5","code":"2","result":""}})");
}

TEST(JobMessages, IdentifiersAreEscapedIntoValidJson) {
  const std::string odd = "a\"b\\c\n\x01";
  for (const std::string& line : {GetJobLine(odd), StatusJobLine(odd, odd, kJobRunning, "p"),
                                  ResultJobLine(odd, odd, kJobCanceled, "r", "1")}) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << line;
    EXPECT_EQ(doc["Address"], odd);
    if (doc["Message"].contains("job_id")) {
      EXPECT_EQ(doc["Message"]["job_id"], odd);
    }
  }
}

TEST(CutHostMessage, MarkerMustOccurOnce) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {"{\"Address\":\"n\",\"Frame\":{\"Address\":\"h1\",\"x\":1}}\n",
       "{\"Address\":\"h1\",\"x\":1}"},
      {"{\"Address\":\"n\",\"Frame\":{\"a\":2}}\r\n\r\n", "{\"a\":2}"},
      {"{\"Address\":\"n\",\"Frame\":{\"a\":\"\\\"Frame\\\":\"}}\n", "{\"a\":\"\\\"Frame\\\":\"}"},
      {"{\"Address\":\"n\",\"Frame\":{\"Frame\":1}}\n", std::nullopt},
      {"{\"Address\":\"n\",\"Frame\" : {}}\n", std::nullopt},
      {"\"Frame\":", ""},
      {"\"Frame\":\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CutHostMessage(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace node
