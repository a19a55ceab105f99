#include "glimra/proxy/relay_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "glimra/client/client_conn.h"
#include "glimra/common/rfb_constants.h"
#include "lib/base/mutex.h"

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

// Waits (up to a bound, for a failing relay) until `counted` reaches `n`.
bool WaitCount(const std::atomic<size_t>& counted, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counted.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Counts (and keeps) what the viewer receives, on a thread of its own.
struct ViewerTap {
  explicit ViewerTap(std::shared_ptr<FdStream> v)
      : thread([this, v] {
          Bytes buf(1 << 20);
          for (;;) {
            auto n = v->Read(buf);
            if (!n.ok()) return;
            got.insert(got.end(), buf.begin(), buf.begin() + *n);
            count += *n;
          }
        }) {}
  Bytes got;  // the thread's until it ends
  std::atomic<size_t> count{0};
  std::thread thread;
};

// Message starts as the target side's loop meets them; the first Bell holds
// the loop until released, so what the relay read with it stays unparsed.
struct HoldAtBell : SegmentConsumer {
  base::Status Consume(const RfbSegment& seg) override {
    if (seg.SegmentType != SegmentMessageStart) return base::Status::Ok();
    if (seg.UpcomingObjectType == Bell && !held.exchange(true)) release.get_future().wait();
    base::MutexLock lock(&mu);
    starts.push_back(seg.UpcomingObjectType);
    return base::Status::Ok();
  }
  bool WantsBytes() const override { return false; }
  void Release() {
    if (!released.exchange(true)) release.set_value();
  }
  std::vector<int> Starts() {
    base::MutexLock lock(&mu);
    return starts;
  }
  std::atomic<bool> held{false}, released{false};
  std::promise<void> release;
  base::Mutex mu;
  std::vector<int> starts GUARDED_BY(mu);
};

// One update of a single 4x1 raw rectangle at `bpp` bits per pixel.
Bytes RawUpdate(int bpp) {
  Bytes out = {FramebufferUpdate, 0, 0, 1, 0, 0, 0, 0, 0, 4, 0, 1, 0, 0, 0, 0};
  out.insert(out.end(), 4 * bpp / 8, 0xAA);
  return out;
}

// The viewer's SetPixelFormat arrives while an update the target sent in
// the old format is already with the viewer but not yet parsed: that
// update is still read in the old format, the next one in the new, and the
// session goes on.
TEST(RelayStreamTest, ANewPixelFormatWaitsForTheUpdatesAlreadyRelayed) {
  auto [target_near, target_far] = SocketPair();
  auto viewer_ends = SocketPair();
  ServerConfig cfg;
  auto viewer = std::make_shared<ServerConn>(viewer_ends.first, &cfg);
  auto relay = std::make_shared<RelayStream>(target_near);
  relay->Attach(viewer);
  relay->ViewerReady();
  ViewerTap tap(viewer_ends.second);

  auto config = std::make_shared<ClientConfig>();
  std::atomic<bool> ended{false};
  config->OnLoopExit = [&] { ended = true; };
  config->KeepPayloads = false;
  ClientConn conn(relay, config);
  auto hold = std::make_shared<HoldAtBell>();
  conn.Listeners()->AddListener(hold);
  // A failed assertion must not leave the loop held while conn joins it.
  struct ReleaseAtEnd {
    ~ReleaseAtEnd() { h.Release(); }
    HoldAtBell& h;
  } release_at_end{*hold};

  Bytes init = {'R',  'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8',
                '\n', 1,   1,   0,   0,   0,   0,   0,   4,   0,   1};
  auto wire = NewPixelFormat(8).Wire();
  init.insert(init.end(), wire.begin(), wire.end());
  init.insert(init.end(), {0, 0, 0, 0});  // no name
  ASSERT_TRUE(target_far->Write(init).ok());
  ASSERT_TRUE(conn.Connect().ok());

  Bytes first = {Bell};
  const Bytes old_update = RawUpdate(8);
  first.insert(first.end(), old_update.begin(), old_update.end());
  ASSERT_TRUE(target_far->Write(first).ok());
  const uint64_t sent = init.size() + first.size();
  ASSERT_TRUE(WaitCount(tap.count, sent));
  ASSERT_EQ(relay->Received(), sent);
  conn.StorePixelFormat(NewPixelFormat(32));  // as the viewer's task does
  hold->Release();

  Bytes next = RawUpdate(32);
  next.push_back(Bell);
  ASSERT_TRUE(target_far->Write(next).ok());
  const std::vector<int> expected = {Bell, FramebufferUpdate, FramebufferUpdate, Bell};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (hold->Starts() != expected && !ended && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(hold->Starts(), expected);
  EXPECT_FALSE(ended);
  EXPECT_EQ(conn.CurrentPixelFormat(), NewPixelFormat(32));
  conn.Close().IgnoreError();  // ends the loop
  conn.Wait();
  viewer_ends.first->Close().IgnoreError();  // ends the tap
  tap.thread.join();
}

// Random write sizes at the target, random read sizes at the parser, and
// passes of random length or none (as with a recorder attached): the viewer
// gets every byte once and in order, the parser exactly the bytes it read,
// at their places, and then the target's end.
TEST(RelayStreamTest, RandomBatchesReadsAndPassesKeepBothStreamsExact) {
  for (bool passing : {false, true}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << "passing " << passing << " seed " << seed);
      Relay r;
      auto& relay = r.relay;
      std::mt19937 rng(seed);
      auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
      Bytes sent(6u << 20);
      for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 3001);
      std::vector<size_t> writes;
      for (size_t at = 0; at < sent.size();) {
        size_t n = std::min(sent.size() - at, 1 + (below(4) == 0 ? below(700000) : below(3000)));
        writes.push_back(n);
        at += n;
      }
      std::thread writer([&, t = r.target.second] {
        size_t at = 0;
        for (size_t n : writes) {
          ASSERT_TRUE(t->Write(std::span<const uint8_t>(sent).subspan(at, n)).ok());
          at += n;
        }
        t->Close().IgnoreError();  // closing is all that is wanted
      });
      ViewerTap tap(r.viewer_ends.second);
      Bytes buf(1 << 20);
      size_t pos = 0;
      base::Status end;
      for (;;) {
        auto n = relay.Read(std::span<uint8_t>(buf).first(1 + below(buf.size())));
        if (!n.ok()) {
          end = n.status();
          break;
        }
        ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + *n, sent.begin() + pos)) << pos;
        pos += *n;
        // The counts a pixel format change is placed by.
        ASSERT_EQ(relay.Delivered(), pos);
        ASSERT_GE(*relay.Received(), pos);
        if (!passing || below(2) == 0) continue;
        size_t want = std::min(sent.size() - pos, RelayStream::kSpliceFrom + below(2u << 20));
        while (want >= RelayStream::kSpliceFrom) {
          auto p = relay.Pass(want);
          if (!p || !p->ok()) break;  // a refusal, or the target's end, seen by the next read
          ASSERT_LE(**p, want);
          want -= **p;
          pos += **p;
        }
      }
      writer.join();
      EXPECT_TRUE(IsEof(end)) << end.message();
      EXPECT_EQ(pos, sent.size());
      EXPECT_EQ(relay.Delivered(), pos);
      EXPECT_EQ(relay.Received(), sent.size());
      r.viewer_ends.first->Close().IgnoreError();  // ends the tap
      tap.thread.join();
      EXPECT_TRUE(tap.got == sent) << tap.got.size() << " of " << sent.size();
    }
  }
}

// A viewer that goes while the target streams: the read or the pass that
// could not be written fails (and the test process, which does not ignore
// SIGPIPE, lives on).
TEST(RelayStreamTest, AViewerGoneMidStreamFailsTheReadOrThePass) {
  for (bool passing : {false, true}) {
    SCOPED_TRACE(passing ? "passing" : "reading");
    Relay r;
    auto& relay = r.relay;
    auto& target_far = r.target.second;
    auto& viewer_far = r.viewer_ends.second;
    std::thread writer([t = target_far] {
      Bytes chunk(1 << 20, 0x5a);
      while (t->Write(chunk).ok()) {
      }
    });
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
    while (end.ok()) {
      auto n = relay.Read(buf);
      end = n.status();
      if (!end.ok() || !passing) continue;
      auto p = relay.Pass(1 << 20);
      ASSERT_TRUE(p.has_value());
      end = p->status();
    }
    leaver.join();
    EXPECT_FALSE(IsEof(end)) << end.message();
    EXPECT_TRUE(r.viewer->WriteFailed());
    target_far->Close().IgnoreError();  // ends the writer
    writer.join();
  }
}

}  // namespace
}  // namespace glimra
