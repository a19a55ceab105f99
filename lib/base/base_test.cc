#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/base/status.h"
#include "lib/base/syscall.h"
#include "lib/base/unique_fd.h"

namespace base {
namespace {

TEST(StatusTest, OkAndErrorCarryTheirText) {
  EXPECT_TRUE(Status::Ok().ok());
  EXPECT_EQ(Status::Ok().message(), "");
  Status e = Status::FromErrno("open /x", ENOENT);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "open /x: No such file or directory");
  Result<int> r = Status::Error("bad");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "bad");
  Result<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
}

TEST(UniqueFdTest, ClosesOnceAndMovesOwnership) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]);
  {
    UniqueFd w(p[1]);
    UniqueFd moved = std::move(w);
    EXPECT_FALSE(w.valid());
    ASSERT_TRUE(WriteAll(moved.get(), "hi").ok());
  }
  // The write end is closed: the reader sees the data, then end of stream.
  char buf[8];
  auto n = ReadSome(r.get(), buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hi");
  n = ReadSome(r.get(), buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace base
