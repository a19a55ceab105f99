#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(StatusTest, CodesTellErrorKindsApart) {
  EXPECT_EQ(Status::Ok().code(), StatusCode::kOk);
  EXPECT_EQ(Status::Error("x").code(), StatusCode::kUnknown);
  Status eof = Status::Error(StatusCode::kEof, "EOF");
  EXPECT_EQ(eof.code(), StatusCode::kEof);
  EXPECT_EQ(eof.message(), "EOF");
  // An error is never ok, whatever code it was given.
  EXPECT_FALSE(Status::Error(StatusCode::kOk, "oops").ok());
  struct Case {
    int err;
    StatusCode code;
  } cases[] = {{ENOENT, StatusCode::kNotFound}, {EACCES, StatusCode::kPermission},
               {EEXIST, StatusCode::kExists},   {ETIMEDOUT, StatusCode::kDeadline},
               {EPIPE, StatusCode::kClosed},    {ECONNREFUSED, StatusCode::kUnavailable},
               {EIO, StatusCode::kIo},          {ECANCELED, StatusCode::kCancelled}};
  for (const Case& c : cases) {
    EXPECT_EQ(Status::FromErrno("op", c.err).code(), c.code) << c.err;
  }
}

TEST(StatusDeathTest, ValueOfAnErrorAborts) {
  Result<std::string> r = Status::Error("no such thing");
  EXPECT_DEATH((void)r.value(), "no such thing");
  EXPECT_DEATH((void)r->size(), "no such thing");
  // A Result made from an ok status has no value either.
  Result<int> empty = Status::Ok();
  EXPECT_FALSE(empty.ok());
  EXPECT_FALSE(empty.status().ok());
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
