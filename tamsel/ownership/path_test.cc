#include "tamsel/ownership/path.h"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(PathTest, CleanJoinSplit) {
  const struct {
    const char* in;
    const char* clean;
    const char* dir;
    const char* base;
  } cases[] = {
      {"", ".", ".", "."},
      {"a//b/./c/", "a/b/c", "a/b/c", "c"},
      {"/", "/", "/", "/"},
      {"//x/../y", "/y", "/", "y"},
      {"../../a/..", "../..", "../../a", ".."},
      {"./a", "a", ".", "a"},
      {"/tmp/x/", "/tmp/x", "/tmp/x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(DirOf(c.in), c.dir);
    EXPECT_EQ(BaseOf(c.in), c.base);
  }
  EXPECT_EQ(JoinPath("/tmp/", "a"), "/tmp/a");
  EXPECT_EQ(JoinPath(".", "a"), "a");
  EXPECT_EQ(JoinPath("", "a/"), "a");
}

}  // namespace
}  // namespace tamsel
