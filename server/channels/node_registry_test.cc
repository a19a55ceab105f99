#include "server/channels/node_registry.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

namespace server {
namespace {

// A connection object over one end of a socket pair; nothing is written.
lib::ClientPtr Conn() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd keep(fds[1]);  // the other end may close at once
  return std::make_shared<lib::TCPClientInfo>(
      std::make_shared<lib::TCPConn>(base::UniqueFd(fds[0])));
}

TEST(NodeRegistry, EarliestConnectionOfAnIdentifierIsTheTarget) {
  NodeRegistry reg;
  auto a = Conn(), b = Conn(), c = Conn(), unnamed = Conn();
  for (const auto& x : {a, b, c, unnamed}) reg.Add(x);
  // Named in another order than they connected: the connection order wins.
  EXPECT_TRUE(reg.Name(c, "N1"));
  EXPECT_TRUE(reg.Name(b, "N1"));
  EXPECT_TRUE(reg.Name(a, "N2"));
  EXPECT_FALSE(reg.Name(a, "N3")) << "named once";
  EXPECT_EQ(reg.Find("N1"), b);
  EXPECT_EQ(reg.Find("N2"), a);
  EXPECT_EQ(reg.Find("N3"), nullptr);
  EXPECT_EQ(reg.Find(""), nullptr) << "an unnamed connection is nobody's";
  EXPECT_EQ(reg.Ids(), (std::vector<std::string>{"N2", "N1", "N1", ""}));

  reg.Remove(b);
  EXPECT_EQ(reg.Find("N1"), c);
  reg.Remove(c);
  EXPECT_EQ(reg.Find("N1"), nullptr);
  EXPECT_EQ(reg.IdOf(c), "");
  reg.Remove(c);  // twice is harmless
  EXPECT_EQ(reg.Connections(), (std::vector<lib::ClientPtr>{a, unnamed}));
}

TEST(NodeRegistry, EmptyAddressLeavesTheConnectionOpenForALaterName) {
  NodeRegistry reg;
  auto a = Conn();
  EXPECT_EQ(reg.Add(a).size(), 1u);
  EXPECT_TRUE(reg.Name(a, ""));
  EXPECT_EQ(reg.Find(""), nullptr);
  EXPECT_TRUE(reg.Name(a, "N1"));
  EXPECT_EQ(reg.Find("N1"), a);
  EXPECT_FALSE(reg.Name(Conn(), "N1")) << "a connection never added is not named";
  EXPECT_EQ(reg.Ids(), std::vector<std::string>{"N1"});
}

}  // namespace
}  // namespace server
