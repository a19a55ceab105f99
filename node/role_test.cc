#include "node/role.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/testing/test_util.h"
#include "node/testing/log_capture.h"

namespace node {
namespace {

TEST(RoleFromCmdline, Tokens) {
  struct Case {
    const char* cmdline;
    const char* want;  // nullptr: no role
  } cases[] = {
      {"quiet ORVANE_VELTO_CONFIG=roles/web.json", "roles/web.json"},
      {"quiet ORVANE_VELTO_CONFIG=roles/web.json\n", "roles/web.json"},  // last token
      {"ORVANE_VELTO_CONFIG=a=b quiet", nullptr},
      {"orvane_velto_config=x", nullptr},
      {"ORVANE_VELTO_CONFIG", nullptr},
      {"ORVANE_VELTO_CONFIG=first ORVANE_VELTO_CONFIG=second", "first"},
      {"ORVANE_VELTO_CONFIG=a=b ORVANE_VELTO_CONFIG=ok", "ok"},
      // Tokens split at single blanks: the empty token between two blanks
      // and a tab inside a token are not separators.
      {"quiet  ORVANE_VELTO_CONFIG=x", "x"},
      {"quiet\tORVANE_VELTO_CONFIG=x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = RoleFromCmdline(c.cmdline);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.cmdline;
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.cmdline;
    }
  }
}

class CurrentRoleConfigTest : public ::testing::Test {
 protected:
  std::string Run(const std::string& cmdline) {
    testing_util::WriteFile(dir_.File("cmdline"), cmdline);
    return CurrentRoleConfig(dir_.path() + "/Velto", dir_.File("cmdline"));
  }
  void SetUp() override {
    ::mkdir(dir_.File("Velto").c_str(), 0755);
    ::mkdir(dir_.File("Velto/roles").c_str(), 0755);
  }
  testing_util::TempDir dir_;
};

TEST_F(CurrentRoleConfigTest, ReadsTheNamedFileWhole) {
  testing_util::WriteFile(dir_.File("Velto/roles/web.json"), "{\"role\":\"web\"}\n\n");
  LogCapture log;
  EXPECT_EQ(Run("quiet ORVANE_VELTO_CONFIG=roles/web.json\n"), "{\"role\":\"web\"}\n\n");
  EXPECT_TRUE(log.Has("Найдена текущая роль: roles/web.json\n"));
}

TEST_F(CurrentRoleConfigTest, MissingOrUnreadableGivesEmptyList) {
  testing_util::WriteFile(dir_.File("Velto/roles/second.json"), "second");
  ::mkdir(dir_.File("Velto/roles/dir.json").c_str(), 0755);
  {
    LogCapture log;
    // Only the first role parameter counts, even when its file is missing.
    EXPECT_EQ(Run("ORVANE_VELTO_CONFIG=roles/none.json ORVANE_VELTO_CONFIG=roles/second.json"),
              "[]");
    EXPECT_TRUE(
        log.Has("Файл текущей роли (" + dir_.path() + "/Velto/roles/none.json) не существует!"));
  }
  {
    LogCapture log;
    EXPECT_EQ(Run("ORVANE_VELTO_CONFIG=roles/dir.json"), "[]");
    EXPECT_TRUE(
        log.Has("Файл текущей роли (" + dir_.path() + "/Velto/roles/dir.json): ошибка чтения!"));
  }
  EXPECT_EQ(Run("quiet splash"), "[]");
  EXPECT_EQ(CurrentRoleConfig(dir_.path(), dir_.File("no-cmdline")), "[]");
}

}  // namespace
}  // namespace node
