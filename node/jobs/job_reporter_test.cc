#include "node/jobs/job_reporter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/log.h"
#include "lib/testing/test_util.h"
#include "node/jobs/job_messages.h"
#include "node/node.h"
#include "node/testing/recording_sender.h"

namespace node {
namespace {

using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

// A node with a run directory of its own and short pauses.
class ResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.id = "node-1";
    node_.cfg.VeltoRoot = root_.path();
    std::filesystem::create_directory(root_.File("run"));
    node_.timings.result_pause = std::chrono::milliseconds(1);
    node_.timings.report_period = std::chrono::milliseconds(20);
    lib::LogInit(lib::kLogTimeFormat, root_.File("node.log"), false);
  }
  std::string F(const std::string& id) { return root_.File("run/" + id); }
  // "Message" of the n-th line sent.
  nlohmann::json Msg(size_t n) {
    auto lines = sender_.Lines();
    EXPECT_LT(n, lines.size());
    if (n >= lines.size()) return {};
    return nlohmann::json::parse(lines[n])["Message"];
  }

  TempDir root_;
  Node node_;
  RecordingSender sender_;
};

TEST_F(ResultTest, StatusFromExitCodeFileThenGetjob) {
  const struct {
    const char* res;  // nullptr: no file
    const char* status;
    const char* code;
  } cases[] = {{"0\n", "4", "0"},
               {"exit code: 2", "5", "2"},
               {"-1", "5", "1"},
               {"", "5", "1"},
               {nullptr, "5", "1"}};
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "j" + std::to_string(n);
    WriteFile(F(id) + ".log", "out " + id);
    if (c.res) WriteFile(F(id) + ".res", c.res);
    node_.jobs().Track(id, 1234);
    node_.outSendJobResult(sender_, F(id), root_.path(), id);
    nlohmann::json m = Msg(2 * n);
    EXPECT_EQ(m["Action"], "resultjob");
    EXPECT_EQ(m["job_id"], id);
    EXPECT_EQ(m["status"], c.status) << (c.res ? c.res : "no file");
    EXPECT_EQ(m["code"], c.code) << (c.res ? c.res : "no file");
    EXPECT_EQ(m["result"], base::Base64Encode("out " + id));
    EXPECT_EQ(Msg(2 * n + 1)["Action"], "getjob");
    EXPECT_TRUE(Exists(F(id) + ".finished"));
    EXPECT_TRUE(Exists(F(id) + ".sended"));
    EXPECT_TRUE(Exists(F(id) + ".log")) << "job files stay";
    EXPECT_FALSE(node_.jobs().LauncherOf(id));
    ++n;
  }
}

TEST_F(ResultTest, MissingLogGivesEmptyResult) {
  WriteFile(F("a") + ".res", "0");
  node_.outSendJobResult(sender_, F("a"), root_.path(), "a");
  EXPECT_EQ(Msg(0)["result"], "");
  EXPECT_EQ(Msg(0)["status"], "4");
}

TEST_F(ResultTest, FailedSendLeavesResultUndeliveredButStillAsksForAJob) {
  WriteFile(F("a") + ".res", "0");
  sender_.SetFail(true);
  node_.outSendJobResult(sender_, F("a"), root_.path(), "a");
  EXPECT_TRUE(Exists(F("a") + ".finished"));
  EXPECT_FALSE(Exists(F("a") + ".sended"));
  base::Status err;
  EXPECT_EQ(UndeliveredJobs(root_.File("run"), &err), std::set<std::string>{"a"});
  EXPECT_NE(ReadFile(root_.File("node.log")).find("write: broken pipe"), std::string::npos);
}

TEST_F(ResultTest, DeleteJobEmptiesTheWholeRunDirectoryAfterDelivery) {
  node_.cfg.VeltoDeleteJob = true;
  WriteFile(F("a") + ".res", "0");
  WriteFile(F("other") + ".log", "still running");
  std::filesystem::create_directories(root_.File("run/sub/deep"));
  node_.outSendJobResult(sender_, F("a"), root_.path(), "a");
  EXPECT_TRUE(std::filesystem::is_empty(root_.File("run")));
  EXPECT_TRUE(Exists(root_.File("run")));

  // Not delivered: nothing is removed.
  sender_.SetFail(true);
  WriteFile(F("b") + ".res", "0");
  node_.outSendJobResult(sender_, F("b"), root_.path(), "b");
  EXPECT_TRUE(Exists(F("b") + ".res"));
}

TEST_F(ResultTest, RunningReportStreamsTheLogSoFar) {
  auto report = node_.backgroundSenderJob(sender_, "r1", kJobRunning, "0");
  ASSERT_TRUE(testing_util::WaitUntil([&] { return sender_.Lines().size() >= 1; }));
  WriteFile(F("r1") + ".log", "partial");
  ASSERT_TRUE(testing_util::WaitUntil([&] {
    auto lines = sender_.Lines();
    return nlohmann::json::parse(lines.back())["Message"]["result"] ==
           base::Base64Encode("partial");
  }));
  report->Stop();
  nlohmann::json first = Msg(0);
  EXPECT_EQ(first["Action"], "resultjob");
  EXPECT_EQ(first["status"], "3");
  EXPECT_EQ(first["code"], "0");
  EXPECT_EQ(first["result"], "");
  EXPECT_NE(ReadFile(root_.File("node.log")).find("error open file: "), std::string::npos);
  size_t sent = sender_.Lines().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(sender_.Lines().size(), sent);
}

}  // namespace
}  // namespace node
