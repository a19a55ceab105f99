#include "glimra/proxy/relay_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace glimra {
namespace {

using Bytes = std::vector<uint8_t>;

std::pair<std::shared_ptr<FdStream>, std::shared_ptr<FdStream>> SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_shared<FdStream>(base::UniqueFd(fds[0])),
          std::make_shared<FdStream>(base::UniqueFd(fds[1]))};
}

Bytes ReadToEnd(ByteReader& r, base::Status* end = nullptr) {
  Bytes out;
  Bytes buf(1 << 20);
  for (;;) {
    auto n = r.Read(buf);
    if (!n.ok()) {
      if (end) *end = n.status();
      return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

// A target that streams (writes far above one read), then speaks in small
// pieces, then streams again: the viewer and the parser both get every byte
// once and in order, and the parser then sees the target's end.
TEST(RelayStreamTest, BurstsAndSmallWritesReachViewerAndParserInOrder) {
  auto [target_near, target_far] = SocketPair();
  auto [viewer_near, viewer_far] = SocketPair();
  ServerConfig cfg;
  auto viewer = std::make_shared<ServerConn>(viewer_near, &cfg);
  RelayStream relay(target_near);
  relay.Attach(viewer);
  relay.ViewerReady();

  Bytes sent;
  auto piece = [&](size_t n) {
    Bytes p(n);
    for (auto& b : p) b = static_cast<uint8_t>(sent.size() * 7 + (&b - p.data()) * 13);
    sent.insert(sent.end(), p.begin(), p.end());
    return p;
  };
  std::vector<Bytes> pieces;
  for (size_t n : {3u << 20, 5u, 300u, 1u, 4u << 20, 17u}) pieces.push_back(piece(n));
  std::thread writer([&, t = target_far] {
    for (const auto& p : pieces) {
      ASSERT_TRUE(t->Write(p).ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    t->Close().IgnoreError();  // closing is all that is wanted
  });
  auto seen_by_viewer = std::async(std::launch::async, [v = viewer_far] { return ReadToEnd(*v); });
  base::Status end;
  Bytes parsed = ReadToEnd(relay, &end);
  writer.join();
  EXPECT_TRUE(IsEof(end)) << end.message();
  viewer_near->Close().IgnoreError();  // closing is all that is wanted
  EXPECT_TRUE(parsed == sent) << parsed.size() << " of " << sent.size();
  Bytes relayed = seen_by_viewer.get();
  EXPECT_TRUE(relayed == sent) << relayed.size() << " of " << sent.size();
}

}  // namespace
}  // namespace glimra
