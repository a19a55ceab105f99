#include "server/channels/node_forwarder.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace server {
namespace {

// A named node over one end of a socket pair; the test reads the other.
struct Node {
  lib::ClientPtr conn;
  base::UniqueFd peer;
};

Node AddNode(NodeRegistry& reg, const std::string& id) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Node n{
      std::make_shared<lib::TCPClientInfo>(std::make_shared<lib::TCPConn>(base::UniqueFd(fds[0]))),
      base::UniqueFd(fds[1])};
  reg.Add(n.conn);
  EXPECT_TRUE(reg.Name(n.conn, id));
  return n;
}

// Reads `fd` until `lines` line feeds have come or it stays silent for 5 s.
std::string ReadLines(int fd, size_t lines) {
  std::string got;
  char buf[4096];
  size_t seen = 0;
  while (seen < lines) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// More lines than a lane queues and than a socket buffer holds, round robin
// over three nodes and two lanes, with lines for nobody in between: every
// node receives exactly its own lines, whole and in order.
TEST(NodeForwarder, EveryNodeGetsItsLinesInOrder) {
  constexpr int kNodes = 3, kPerNode = 3000;
  NodeRegistry reg;
  std::vector<Node> nodes;
  for (int k = 0; k < kNodes; ++k) nodes.push_back(AddNode(reg, "N" + std::to_string(k)));
  auto line = [](int k, int i) {
    return "{\"Address\":\"N" + std::to_string(k) + "\",\"n\":" + std::to_string(i) + "}\n";
  };
  std::vector<std::string> got(kNodes);
  std::vector<std::thread> readers;
  for (int k = 0; k < kNodes; ++k) {
    readers.emplace_back([&, k] { got[k] = ReadLines(nodes[k].peer.get(), kPerNode); });
  }
  {
    NodeForwarder fwd(&reg, 2, /*max_queued_bytes=*/1024);
    for (int i = 0; i < kPerNode; ++i) {
      for (int k = 0; k < kNodes; ++k) fwd.Forward("N" + std::to_string(k), line(k, i));
      fwd.Forward("nobody", "{\"Address\":\"nobody\"}\n");
    }
    for (auto& r : readers) r.join();
  }
  for (int k = 0; k < kNodes; ++k) {
    std::string want;
    for (int i = 0; i < kPerNode; ++i) want += line(k, i);
    EXPECT_EQ(got[k], want) << "node " << k;
  }
}

// Lines for one node queued faster than the lane writes them go out joined
// into larger writes; the node still receives every line once, whole and in
// order, with nothing between them.
TEST(NodeForwarder, LinesJoinedForOneNodeArriveWholeAndInOrder) {
  constexpr int kLines = 20000;
  NodeRegistry reg;
  Node node = AddNode(reg, "N");
  auto line = [](int i) { return "{\"Address\":\"N\",\"n\":" + std::to_string(i) + "}\n"; };
  std::string got;
  std::thread reader([&] { got = ReadLines(node.peer.get(), kLines); });
  {
    NodeForwarder fwd(&reg, 1);
    for (int i = 0; i < kLines; ++i) fwd.Forward("N", line(i));
    reader.join();
  }
  std::string want;
  for (int i = 0; i < kLines; ++i) want += line(i);
  EXPECT_EQ(got, want);
}

// Drain returns once the lines given so far are in the node's socket: a stop
// that drains loses none of the lines the web application had acknowledged.
TEST(NodeForwarder, DrainReturnsOnceEveryQueuedLineIsWritten) {
  NodeRegistry reg;
  Node node = AddNode(reg, "N");
  NodeForwarder fwd(&reg, 2);
  EXPECT_TRUE(fwd.Drain(std::chrono::steady_clock::now()));  // nothing queued
  std::string want;
  for (int i = 0; i < 200; ++i) {
    std::string line = "{\"Address\":\"N\",\"n\":" + std::to_string(i) + "}\n";
    fwd.Forward("N", line);
    want += line;
  }
  ASSERT_TRUE(fwd.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = recv(node.peer.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace server
