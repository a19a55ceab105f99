#include "lib/base/host_port.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HostPortTest, SplitsAndJoins) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:5900", "127.0.0.1", "5900"},
      {"[::1]:80", "::1", "80"},
      {":8080", "", "8080"},
      {"host:", "host", ""},
      {"[]:1", "", "1"},
  };
  for (const Case& c : cases) {
    auto hp = SplitHostPort(c.text);
    ASSERT_TRUE(hp.ok()) << c.text;
    EXPECT_EQ(hp->host, c.host) << c.text;
    EXPECT_EQ(hp->port, c.port) << c.text;
  }
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "22"), "10.0.0.1:22");
  EXPECT_EQ(SplitHostPort(JoinHostPort("fe80::1", "9")).value().host, "fe80::1");
}

TEST(HostPortTest, RefusesAmbiguousAddresses) {
  EXPECT_EQ(SplitHostPort("localhost").status().message(),
            "address localhost: missing port in address");
  auto v6 = SplitHostPort("::1:80");
  EXPECT_EQ(v6.status().code(), StatusCode::kInvalid);
  EXPECT_EQ(v6.status().message(), "address ::1:80: too many colons in address");
}

}  // namespace
}  // namespace base
