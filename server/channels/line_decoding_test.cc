// Decoding of node envelopes, command lines and the log form of lines.
#include <gtest/gtest.h>

#include "lib/line_log.h"
#include "server/channels/command_channel.h"
#include "server/channels/node_channel.h"

namespace server {
namespace {

TEST(ParseMessageTest, EnvelopeAndFrame) {
  const struct {
    const char* line;
    bool ok;
    const char* address;
    bool is_node;
    const char* action;
  } cases[] = {
      {R"({"Address":"N1","Message":{"Action":"register","Ip":"10.0.0.1"}})", true, "N1", true,
       "register"},
      {R"({"Address":"N1","Message":{"info":{"node":{"hostname":"h"}}},"x":[1]})", true, "N1", true,
       ""},
      {R"({"Address":null,"Message":null,"Frame":null})", true, "", true, ""},
      {R"({})", true, "", true, ""},
      // Host frame: its object replaces what it names, IsNode stays false.
      {R"({"Address":"N1","Frame":{"Address":"H1","Message":{"Action":"hello"}}})", true, "H1",
       false, "hello"},
      {R"({"Address":"N1","Message":{"Action":"a"},"Frame":{"Message":{"Ip":"x"}}})", true, "N1",
       false, "a"},
      {R"({"Address":"N1","Frame":{"Address":"H1","IsNode":true}})", true, "H1", true, ""},
      // A frame that does not decode leaves the envelope as it was.
      {R"({"Address":"N1","Frame":{"Address":"H1","IsNode":"yes"}})", true, "N1", false, ""},
      {R"({"Address":"N1","Frame":"text"})", true, "N1", false, ""},
      {R"({"Address":"N1","Frame":[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]})", true, "N1", false,
       ""},
      // Wrong types in the envelope fail the line.
      {R"({"Address":5})", false, "", false, ""},
      {R"({"IsNode":1})", false, "", false, ""},
      {R"({"Message":"register"})", false, "", false, ""},
      {R"({"Message":{"Action":1}})", false, "", false, ""},
      {R"({"Message":{"info":{"node":{"hostname":false}}}})", false, "", false, ""},
      {R"({"Message":{"info":[]}})", false, "", false, ""},
      {"null", false, "", false, ""},
      {"[1]", false, "", false, ""},
      {"\"x\"", false, "", false, ""},
      {"abcd\n", false, "", false, ""},
      {R"({"Address":"N1")", false, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    messageFromNode msg;
    base::Status st = ParseMessage(std::string(c.line) + "\n", msg);
    ASSERT_EQ(st.ok(), c.ok) << st.message();
    if (!c.ok) {
      EXPECT_FALSE(st.message().empty());
      continue;
    }
    EXPECT_EQ(msg.Address, c.address);
    EXPECT_EQ(msg.IsNode, c.is_node);
    EXPECT_EQ(msg.Message.Action, c.action);
  }
}

TEST(ParseMessageTest, ErrorTextQuotesNothingOfTheLine) {
  messageFromNode msg;
  base::Status st = ParseMessage("{\"Message\":{\"update_users_groups\":\"SECRET\n", msg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().find("SECRET"), std::string::npos) << st.message();
  EXPECT_EQ(st.message().find("json.exception"), std::string::npos) << st.message();
}

TEST(ParseMessageTest, DeeplyNestedInputIsHarmless) {
  std::string deep = "{\"Address\":\"N1\",\"Frame\":" + std::string(200000, '[') +
                     std::string(200000, ']') + "}\n";
  messageFromNode msg;
  EXPECT_TRUE(ParseMessage(deep, msg).ok());
  EXPECT_EQ(msg.Address, "N1");
}

TEST(DisconnectNoticeTest, Text) {
  EXPECT_EQ(DisconnectNotice(""), R"({"Address":"","Message":{"Action":"disconnect"}})");
  EXPECT_EQ(DisconnectNotice("N1"), R"({"Address":"N1","Message":{"Action":"disconnect"}})");
  // An identifier cannot add members of its own to the notice.
  EXPECT_EQ(
      DisconnectNotice(R"(x","Message":{"Action":"register"}})"),
      R"({"Address":"x\",\"Message\":{\"Action\":\"register\"}}","Message":{"Action":"disconnect"}})");
}

TEST(CommandLineTest, AddressOnlyWhenString) {
  EXPECT_EQ(PlanCommand(R"({"Address":"N1"})").address, "N1");
  EXPECT_EQ(PlanCommand(R"({"Address":""})").address, "");
  for (const char* line : {R"({"Address":7})", R"({"Address":null})",
                           R"({"Message":{"Address":"N1"}})", "not json", R"(["Address"])"}) {
    EXPECT_EQ(PlanCommand(line).address, std::nullopt) << line;
  }
}

TEST(CommandLineTest, JobTable) {
  using Args = std::vector<std::string>;
  const struct {
    const char* line;
    Args args;  // empty: no job
    const char* log_name;
  } cases[] = {
      {R"({"RunJobVeltoCheck":true,"velto_id":12,"version":3})",
       {"velto", "check", "12", "3"},
       "velto_check_12_3.log"},
      {R"({"RunJobVeltoCheck":0,"velto_id":12.5,"version":13.5})",
       {"velto", "check", "12", "14"},
       "velto_check_12_14.log"},
      {R"({"RunJobVeltoCheck":"","velto_id":2.5,"version":12.6})",
       {"velto", "check", "2", "13"},
       "velto_check_2_13.log"},
      {R"({"RunJobVeltoCheck":true,"velto_id":12})", {}, ""},
      {R"({"RunJobVeltoCheck":null,"velto_id":12,"version":3})", {}, ""},
      {R"({"RunJobVeltoCheck":true,"velto_id":"12","version":3})", {}, ""},
      {R"({"RunJobHostVNC":1,"port":5901,"token":"T","id":7,"ip":"10.0.0.5"})",
       {"host", "vnc", "5901", "T", "7", "10.0.0.5"},
       "host_vnc_7_5901_T.log"},
      {R"({"Address":"N1","RunJobHostSSH":1,"port":22,"token":"tok","id":3,"ip":"h"})",
       {"host", "ssh", "22", "tok", "3", "h"},
       "host_ssh_3_22_tok.log"},
      // Table order: velto check before the host jobs; an incomplete job
      // does not hide a later complete one.
      {R"({"RunJobHostSSH":1,"RunJobVeltoCheck":1,"velto_id":1,"version":2,"port":22,"token":"t","id":3,"ip":"h"})",
       {"velto", "check", "1", "2"},
       "velto_check_1_2.log"},
      {R"({"RunJobHostSSH":1,"RunJobHostVNC":1,"port":22,"token":"t","id":3,"ip":"h"})",
       {"host", "ssh", "22", "t", "3", "h"},
       "host_ssh_3_22_t.log"},
      {R"({"RunJobVeltoCheck":1,"velto_id":1,"RunJobHostVNC":1,"port":1,"token":"t","id":3,"ip":"h"})",
       {"host", "vnc", "1", "t", "3", "h"},
       "host_vnc_3_1_t.log"},
      {R"({"RunJobHostSSH":1,"port":22,"token":7,"id":3,"ip":"h"})", {}, ""},
      {R"({"RunJobHostSSH":1,"port":22,"token":"t","id":3})", {}, ""},
      {R"({"Message":{"RunJobHostSSH":1,"port":22,"token":"t","id":3,"ip":"h"}})", {}, ""},
      // A token that would leave the directory: known job, no file name.
      {R"({"RunJobHostSSH":1,"port":22,"token":"../../x","id":3,"ip":"h"})",
       {"host", "ssh", "22", "../../x", "3", "h"},
       ""},
      {"not json", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto job = PlanCommand(c.line).job;
    if (c.args.empty()) {
      EXPECT_FALSE(job.has_value());
      continue;
    }
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->args, c.args);
    EXPECT_EQ(job->log_name, c.log_name);
  }
  EXPECT_EQ(PlanCommand(R"({"RunJobVeltoCheck":true,"velto_id":12,"version":3})").job->announce,
            "Запуск проверки velto ID=12 version=3");
  EXPECT_FALSE(
      PlanCommand(R"({"RunJobHostVNC":1,"port":1,"token":"t","id":3,"ip":"h"})").job->announce);
}

TEST(LogSafeLineTest, HidesAccountDatabases) {
  const struct {
    std::string line;
    std::string logged;
  } cases[] = {
      {"{\"Address\":\"N1\",\"Message\":{\"x\":1}}\n",
       "{\"Address\":\"N1\",\"Message\":{\"x\":1}}\n"},
      {"{\"Address\":\"N1\",\"Message\":{\"update_users_groups\":\"c2VjcmV0\",\"Action\":\"u\"}}\n",
       "{\"Address\":\"N1\",\"Message\":{\"update_users_groups\":\"<10 "
       "bytes>\",\"Action\":\"u\"}}\n"},
      // Repeated, nested, escaped names and blanks: every copy goes.
      {R"({"Message":{"update_users_groups":"a","update_users_groups" : "bb"}})",
       R"({"Message":{"update_users_groups":"<3 bytes>","update_users_groups" : "<4 bytes>"}})"},
      {R"({"Message":{"update\u005fusers_groups":"abc"}})",
       R"({"Message":{"update\u005fusers_groups":"<5 bytes>"}})"},
      {R"({"Message":{"update_users_groups":{"update_users_groups":"x"}}})",
       R"({"Message":{"update_users_groups":"<27 bytes>"}})"},
      {R"({"a":"\\update_users_groups"})", R"({"a":"\\update_users_groups"})"},
      // Unreadable text that names it is shown by size only.
      {"{\"Message\":{\"update_users_groups\":\"abc\"\n", "<39 bytes>\n"},
      {"not json \\ at all\n", "not json \\ at all\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(lib::LogSafeLine(c.line), c.logged);
  }
}

}  // namespace
}  // namespace server
