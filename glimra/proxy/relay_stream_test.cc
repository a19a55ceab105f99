#include "glimra/proxy/relay_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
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

// A relay between a target and a viewer, each a socket pair, the viewer
// past its handshake.
struct Relay {
  Relay() {
    relay.Attach(viewer);
    relay.ViewerReady();
  }
  std::pair<std::shared_ptr<FdStream>, std::shared_ptr<FdStream>> target = SocketPair(),
                                                                  viewer_ends = SocketPair();
  ServerConfig cfg;
  std::shared_ptr<ServerConn> viewer = std::make_shared<ServerConn>(viewer_ends.first, &cfg);
  RelayStream relay{target.first};
};

// A target that streams (writes far above one read), then speaks in small
// pieces, then streams again: the viewer and the parser both get every byte
// once and in order, and the parser then sees the target's end.
TEST(RelayStreamTest, BurstsAndSmallWritesReachViewerAndParserInOrder) {
  Relay r;
  auto& relay = r.relay;
  auto& target_far = r.target.second;
  auto& [viewer_near, viewer_far] = r.viewer_ends;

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

// A parser that passes long payloads on and reads what lies between them:
// the viewer still gets every byte once and in order, the parser exactly
// the bytes it read, at their places. Short passes and a viewer not yet
// ready are refused, and those bytes are read as usual.
TEST(RelayStreamTest, PassedBytesReachOnlyTheViewerAndKeepTheParserInPlace) {
  Relay r;
  auto& relay = r.relay;
  auto& target_far = r.target.second;
  auto& [viewer_near, viewer_far] = r.viewer_ends;
  Bytes sent(9u << 20);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  std::thread writer([&, t = target_far] {
    ASSERT_TRUE(t->Write(sent).ok());
    t->Close().IgnoreError();  // closing is all that is wanted
  });
  auto seen_by_viewer = std::async(std::launch::async, [v = viewer_far] { return ReadToEnd(*v); });
  EXPECT_FALSE(relay.Pass(RelayStream::kSpliceFrom - 1));
  size_t pos = 0, passed = 0;
  Bytes buf(3000);
  base::Status end;
  for (size_t round = 0;; ++round) {
    auto n = relay.Read(buf);
    if (!n.ok()) {
      end = n.status();
      break;
    }
    ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + *n, sent.begin() + pos)) << pos;
    pos += *n;
    for (size_t want = 100000 + round * 4099; want > 0;) {
      auto p = relay.Pass(want);
      if (!p) break;
      if (!p->ok()) break;  // the target's end, seen by the next read too
      ASSERT_LE(**p, want);
      want -= **p;
      pos += **p;
      passed += **p;
    }
  }
  writer.join();
  EXPECT_TRUE(IsEof(end)) << end.message();
  EXPECT_EQ(pos, sent.size());
  EXPECT_GT(passed, sent.size() / 2);
  viewer_near->Close().IgnoreError();  // closing is all that is wanted
  Bytes relayed = seen_by_viewer.get();
  EXPECT_TRUE(relayed == sent) << relayed.size() << " of " << sent.size();

  // Before the viewer is ready nothing is passed: the bytes are held back.
  RelayStream early(r.target.first);
  early.Attach(r.viewer);
  EXPECT_FALSE(early.Pass(1 << 20));
}

// A viewer that goes while the target streams: the read that could not be
// written fails (and the test process, which does not ignore SIGPIPE,
// lives on), whichever way the bytes were going.
TEST(RelayStreamTest, AViewerGoneMidStreamFailsTheRead) {
  Relay r;
  auto& relay = r.relay;
  auto& target_far = r.target.second;
  auto& viewer_far = r.viewer_ends.second;
  auto& viewer = r.viewer;
  std::thread writer([t = target_far] {
    Bytes chunk(1 << 20, 0x5a);
    while (t->Write(chunk).ok()) {
    }
  });
  // Gone once the relay streams, so that the failing write is a splice.
  std::thread leaver([v = viewer_far] {
    Bytes buf(1 << 20);
    size_t got = 0;
    while (got < (4u << 20)) {
      auto n = v->Read(buf);
      if (!n.ok()) break;
      got += *n;
    }
    v->Close().IgnoreError();  // the viewer's end is the point
  });
  Bytes buf(1 << 20);
  base::Status end;
  for (;;) {
    auto n = relay.Read(buf);
    if (!n.ok()) {
      end = n.status();
      break;
    }
  }
  leaver.join();
  EXPECT_FALSE(IsEof(end)) << end.message();
  EXPECT_TRUE(viewer->WriteFailed());
  target_far->Close().IgnoreError();  // ends the writer
  writer.join();
}

}  // namespace
}  // namespace glimra
