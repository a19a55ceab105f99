#include "lib/line_log.h"

#include <gtest/gtest.h>

namespace lib {
namespace {

TEST(LogSafeLine, PayloadReplacedByItsSize) {
  EXPECT_EQ(
      LogSafeLine("{\"Address\":\"n1\",\"Message\":{\"update_users_groups\":\"c2VjcmV0\"}}\n"),
      "{\"Address\":\"n1\",\"Message\":{\"update_users_groups\":\"<10 bytes>\"}}\n");
  EXPECT_EQ(LogSafeLine("{\"Message\":{\"update_users_groups\":\"abc"), "<38 bytes>");
  const std::string other = "{\"Address\":\"n1\",  \"Message\":{\"status\":{\"is_lock\":false}}}\n";
  EXPECT_EQ(LogSafeLine(other), other);
}

// The form without a copy gives the same text; a line with nothing to hide
// comes back as itself, and the rewritten one does not depend on what the
// storage held before.
TEST(LogSafeLine, ViewFormMatchesTheCopy) {
  const std::string lines[] = {
      "{\"Address\":\"n1\",\"Message\":{\"update_users_groups\":\"c2VjcmV0\"}}\n",
      "{\"Message\":{\"update_users_groups\":\"abc",
      "{\"Message\":{\"update_users_\\u0067roups\":\"abc\"}}",
      "{\"Address\":\"n1\",\"Message\":{\"path\":\"a\\\\b\"}}\n",
      "{\"Address\":\"n1\",\"Message\":{\"status\":{\"is_lock\":false}}}\n",
      "",
  };
  std::string storage = "left over from an earlier, longer line";
  for (const std::string& line : lines) {
    std::string_view view = LogSafeLine(line, &storage);
    EXPECT_EQ(view, LogSafeLine(line)) << line;
    if (view == line) {
      EXPECT_EQ(view.data(), line.data()) << "copied: " << line;
    }
  }
}

}  // namespace
}  // namespace lib
