#include "version/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(VersionTest, BuildStampsAreFilled) {
  EXPECT_STRNE(version::Version, "");
  EXPECT_TRUE(
      std::regex_match(std::string(version::Build), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")))
      << version::Build;
}

TEST(VersionTest, OnlyExactFirstArgumentPrints) {
  struct Case {
    std::vector<const char*> argv;
    bool printed;
  };
  const Case cases[] = {
      {{"prog"}, false},
      {{"prog", "--version"}, false},
      {{"prog", "Version"}, false},
      {{"prog", "x", "version"}, false},
      {{"prog", "version", "extra"}, true},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    bool got = version::PrintVersion(static_cast<int>(c.argv.size()), c.argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.printed) << c.argv.size();
    if (c.printed) {
      EXPECT_EQ(out,
                std::string("version: ") + version::Version + "\nbuild: " + version::Build + "\n");
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

}  // namespace
