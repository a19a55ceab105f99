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

}  // namespace
}  // namespace lib
