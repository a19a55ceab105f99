#include "lib/base/net.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "lib/base/host_port.h"
#include "lib/base/syscall.h"

namespace base {
namespace {

TEST(NetTest, ListenDialAndTalk) {
  // "127.0.0.1:0" picks a port; ":0" listens everywhere, IPv4 included.
  for (const char* where : {"127.0.0.1:0", ":0"}) {
    auto listener = ListenTcp(where);
    ASSERT_TRUE(listener.ok()) << listener.status().message();
    int port = LocalPort(listener->get());
    ASSERT_GT(port, 0);
    auto conn = DialTcp(JoinHostPort("127.0.0.1", port));
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    UniqueFd peer(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(WriteAll(conn->get(), "hi").ok());
    char buf[2];
    auto n = ReadSome(peer.get(), buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "hi") << where;
  }
}

TEST(NetTest, FailuresNameTheAddressAndTheCall) {
  auto listener = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  const std::string taken = JoinHostPort("127.0.0.1", LocalPort(listener->get()));
  auto again = ListenTcp(taken);
  EXPECT_EQ(again.status().message(), "listen tcp " + taken + ": bind: Address already in use");
  listener->Reset();  // nothing listens there now
  auto refused = DialTcp(taken);
  EXPECT_EQ(refused.status().code(), StatusCode::kUnavailable);
  EXPECT_EQ(refused.status().message(), "dial tcp " + taken + ": connect: Connection refused");
  EXPECT_EQ(DialTcp("nowhere").status().message(),
            "dial tcp: address nowhere: missing port in address");
  EXPECT_EQ(ListenTcp("::1:0").status().code(), StatusCode::kInvalid);
}

}  // namespace
}  // namespace base
