#include "glimra/recorder/recorder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "glimra/common/interfaces.h"
#include "glimra/recorder/fbs_format.h"
#include "lib/testing/test_util.h"

namespace glimra {
namespace {

// A SetPixelFormat as the viewer side hands it on: only its wire form
// matters to the recorder.
class FakeSetPixelFormat : public ClientMessage {
 public:
  explicit FakeSetPixelFormat(PixelFormat pf) : pf_(pf) {}
  base::Result<std::shared_ptr<ClientMessage>> Read(ByteReader&) override {
    return base::Status::Error("unused");
  }
  ClientMessageType Type() const override { return SetPixelFormatMsgType; }
  base::Status Write(ByteWriter& w) const override {
    std::vector<uint8_t> b = {0, 0, 0, 0};
    auto wire = pf_.Wire();
    b.insert(b.end(), wire.begin(), wire.end());
    return w.Write(b);
  }

 private:
  PixelFormat pf_;
};

RfbSegment Bytes(const std::string& s) {
  RfbSegment seg;
  seg.SegmentType = SegmentBytes;
  seg.Bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return seg;
}

RfbSegment Kind(SegmentType t, int upcoming = 0) {
  RfbSegment seg;
  seg.SegmentType = t;
  seg.UpcomingObjectType = upcoming;
  return seg;
}

RfbSegment Init() {
  auto init = std::make_shared<ServerInit>();
  init->FBWidth = 640;
  init->FBHeight = 480;
  init->PixelFormat = NewPixelFormat(32);
  init->NameText = {'d', 'e', 's', 'k'};
  init->NameLength = 4;
  RfbSegment seg = Kind(SegmentServerInitMessage);
  seg.ServerInitMsg = init;
  return seg;
}

struct Clock {
  std::atomic<int64_t> now{1'000'000};
  std::function<int64_t()> Fn() {
    return [this] { return now.load(); };
  }
};

std::shared_ptr<Recorder> Make(const std::string& path, Clock& clock, bool task = false) {
  auto r = Recorder::NewRecorder(path, {clock.Fn(), task});
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.value();
}

// Splits a file into its blocks' data, checking framing on the way.
std::vector<std::pair<std::string, uint32_t>> Blocks(const std::string& file) {
  std::vector<std::pair<std::string, uint32_t>> out;
  EXPECT_EQ(file.substr(0, 12), "FBS 001.000\n");
  size_t pos = 12;
  while (pos < file.size()) {
    uint32_t n = LoadBigEndian32(file.data() + pos);
    EXPECT_GT(n, 0u);
    std::string data = file.substr(pos + 4, n);
    std::string pad = file.substr(pos + 4 + n, FbsPaddedLength(n) - n);
    EXPECT_EQ(pad, std::string(pad.size(), '\0'));
    uint32_t ts = LoadBigEndian32(file.data() + pos + 4 + FbsPaddedLength(n));
    out.emplace_back(data, ts);
    pos += 8 + FbsPaddedLength(n);
  }
  EXPECT_EQ(pos, file.size());
  return out;
}

TEST(RecorderTest, StreamStartsInViewerPixelFormatAndEndsWithFinalBlock) {
  testing_util::TempDir dir;
  Clock clock;
  auto rec = Make(dir.File("r.rbs"), clock);
  ASSERT_TRUE(rec->HandleRfbSegment(Init()).ok());
  PixelFormat pf16 = NewPixelFormat(16);
  RfbSegment spf = Kind(SegmentFullyParsedClientMessage);
  spf.ClientMsg = std::make_shared<FakeSetPixelFormat>(pf16);
  ASSERT_TRUE(rec->HandleRfbSegment(spf).ok());
  ASSERT_TRUE(rec->HandleRfbSegment(Kind(SegmentMessageStart, 0)).ok());
  ASSERT_TRUE(rec->HandleRfbSegment(Bytes(std::string("\x02", 1))).ok());  // a Bell
  ASSERT_TRUE(rec->HandleRfbSegment(Kind(SegmentMessageStart, -8)).ok());  // fence, kept
  ASSERT_TRUE(rec->HandleRfbSegment(Bytes(std::string("\xf8\0\0\0\0\0\0\0\0", 9))).ok());
  clock.now += 1234;
  ASSERT_TRUE(rec->HandleRfbSegment(Kind(SegmentConnectionClosed)).ok());

  auto blocks = Blocks(testing_util::ReadFile(dir.File("r.rbs")));
  ASSERT_EQ(blocks.size(), 1u);
  std::string expect = "RFB 003.003\n";
  expect += std::string("\0\0\0\x01", 4);
  expect += std::string("\x02\x80\x01\xe0", 4);  // 640 x 480
  expect += std::string("\x10\x10\x00\x01\x00\xff\x00\xff\x00\xff\x00\x04\x08", 13);
  expect += std::string("\0\0\0", 3);
  expect += std::string("\0\0\0\x04", 4) + "desk";
  expect += std::string("\x02\xf8\0\0\0\0\0\0\0\0", 10);
  EXPECT_EQ(blocks[0].first, expect);
  EXPECT_EQ(blocks[0].second, 1234u);
}

TEST(RecorderTest, BlocksStayUnderTheBoundAndLargePiecesAreNotSplit) {
  testing_util::TempDir dir;
  Clock clock;
  auto rec = Make(dir.File("r.rbs"), clock);
  ASSERT_TRUE(rec->HandleRfbSegment(Init()).ok());
  ASSERT_TRUE(rec->HandleRfbSegment(Kind(SegmentMessageStart, 0)).ok());
  const size_t start_len = 12 + 4 + 4 + 16 + 4 + 4;
  // Fill the first block to exactly the bound; the next byte starts a new one.
  ASSERT_TRUE(rec->HandleRfbSegment(Bytes(std::string(kFbsMaxBlockData - start_len, 'a'))).ok());
  ASSERT_TRUE(rec->HandleRfbSegment(Bytes("b")).ok());
  ASSERT_TRUE(rec->HandleRfbSegment(Bytes(std::string(70000, 'c'))).ok());
  ASSERT_TRUE(rec->HandleRfbSegment(Bytes("defgh")).ok());
  ASSERT_TRUE(rec->HandleRfbSegment(Kind(SegmentMessageEnd, 0)).ok());
  rec->Close();

  auto blocks = Blocks(testing_util::ReadFile(dir.File("r.rbs")));
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].first.size(), kFbsMaxBlockData);
  EXPECT_EQ(blocks[1].first, "b");
  EXPECT_EQ(blocks[2].first, std::string(70000, 'c'));
  EXPECT_EQ(blocks[3].first, "defgh");  // padded with 3 zero bytes, checked by Blocks
}

TEST(RecorderTest, NoServerMessageLeavesAnEmptyFileAndANewRecorderReplacesTheOld) {
  testing_util::TempDir dir;
  const std::string path = dir.File("same.rbs");
  testing_util::WriteFile(path, "old contents");
  Clock clock;
  auto rec = Make(path, clock);
  ASSERT_TRUE(rec->HandleRfbSegment(Init()).ok());
  ASSERT_TRUE(rec->HandleRfbSegment(Kind(SegmentConnectionClosed)).ok());
  rec->Close();
  EXPECT_EQ(testing_util::ReadFile(path), "");
}

TEST(RecorderTest, UnopenablePathFails) {
  Clock clock;
  auto r = Recorder::NewRecorder("/nonexistent-dir/x.rbs", {clock.Fn(), false});
  EXPECT_FALSE(r.ok());
}

// The recorder's thread is held inside a block write; the queue then takes
// exactly 100 segments and the next producer waits until the thread moves.
TEST(RecorderTest, FullQueueBlocksTheProducerAndNothingIsLost) {
  testing_util::TempDir dir;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_write{false};
  std::atomic<int> calls{0};
  Recorder::Options opts;
  opts.now_ms = [&]() -> int64_t {
    // The first call is the creation time; the second is the first block.
    if (calls++ == 1) {
      in_write = true;
      released.wait();
    }
    return 0;
  };
  auto made = Recorder::NewRecorder(dir.File("q.rbs"), opts);
  ASSERT_TRUE(made.ok());
  auto rec = made.value();
  ASSERT_TRUE(rec->Consume(Init()).ok());
  ASSERT_TRUE(rec->Consume(Kind(SegmentMessageStart, 0)).ok());
  ASSERT_TRUE(rec->Consume(Bytes("x")).ok());
  ASSERT_TRUE(rec->Consume(Kind(SegmentConnectionClosed)).ok());
  ASSERT_TRUE(testing_util::WaitUntil([&] { return in_write.load(); }));
  for (size_t i = 0; i < Recorder::kQueueCapacity; ++i) ASSERT_TRUE(rec->Consume(Bytes("y")).ok());
  std::atomic<bool> done{false};
  std::thread producer([&] {
    EXPECT_TRUE(rec->Consume(Bytes("z")).ok());
    EXPECT_TRUE(rec->Consume(Kind(SegmentMessageEnd, 0)).ok());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  release.set_value();
  producer.join();
  rec->Close();
  auto blocks = Blocks(testing_util::ReadFile(dir.File("q.rbs")));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].first, std::string(100, 'y') + "z");
}

// The start of the stream that Init() gives, in its own 32-bit format.
const std::string kStart = std::string("RFB 003.003\n") + std::string("\0\0\0\x01", 4) +
                           std::string("\x02\x80\x01\xe0", 4) +
                           std::string("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00", 13) +
                           std::string("\0\0\0", 3) + std::string("\0\0\0\x04", 4) + "desk";

// The blocks' data joined.
std::string Stream(const std::string& file) {
  std::string out;
  for (const auto& [data, ts] : Blocks(file)) out += data;
  return out;
}

// Records one Bell message per letter of `bells`, each ended as the
// target's reader ends it.
void Bells(Recorder& rec, const std::string& bells) {
  for (char c : bells) {
    ASSERT_TRUE(rec.HandleRfbSegment(Kind(SegmentMessageStart, 2)).ok());
    ASSERT_TRUE(rec.HandleRfbSegment(Bytes(std::string(1, c))).ok());
    ASSERT_TRUE(rec.HandleRfbSegment(Kind(SegmentMessageEnd, 2)).ok());
  }
}

// An exception while a message is handled (here from the clock, as the
// block is written) drops that message only: the file keeps whole blocks
// and the messages around it, in a stream that still begins with the start,
// whether the fault came with the first message (whose block carries the
// start) or a later one.
TEST(RecorderTest, AFaultDropsOnlyTheMessageInProgress) {
  for (int faulty_call : {1, 3}) {
    SCOPED_TRACE(faulty_call);
    testing_util::TempDir dir;
    int calls = 0;
    auto made = Recorder::NewRecorder(dir.File("r.rbs"), {[&]() -> int64_t {
                                                            // Call 0 is the creation time.
                                                            if (calls++ == faulty_call)
                                                              throw std::runtime_error("clock");
                                                            return 0;
                                                          },
                                                          false});
    ASSERT_TRUE(made.ok());
    Recorder& rec = **made;
    ASSERT_TRUE(rec.HandleRfbSegment(Init()).ok());
    Bells(rec, "abcd");
    rec.Close();
    const std::string kept = faulty_call == 1 ? "bcd" : "abd";
    EXPECT_EQ(Stream(testing_util::ReadFile(dir.File("r.rbs"))), kStart + kept);
  }
}

// A disk that refuses a block part way (here the file size limit): the torn
// block is cut off, the message dropped, and recording goes on once writes
// succeed again.
TEST(RecorderTest, AWriteFailingPartWayLeavesOnlyWholeBlocks) {
  testing_util::TempDir dir;
  Clock clock;
  auto rec = Make(dir.File("r.rbs"), clock);
  ASSERT_TRUE(rec->HandleRfbSegment(Init()).ok());
  Bells(*rec, "a");
  const size_t whole = testing_util::ReadFile(dir.File("r.rbs")).size();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  rlimit low = old;
  low.rlim_cur = whole + 6;  // room for part of the next block only
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  Bells(*rec, "b");
  EXPECT_EQ(testing_util::ReadFile(dir.File("r.rbs")).size(), whole);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  Bells(*rec, "c");
  rec->Close();
  EXPECT_EQ(Stream(testing_util::ReadFile(dir.File("r.rbs"))), kStart + "ac");
}

// A message its target stopped short of, already on disk through the
// viewer's end or still buffered, is cut off by Close: the stream ends on
// the last whole message.
TEST(RecorderTest, CloseEndsTheFileOnTheLastWholeMessage) {
  for (bool flushed : {true, false}) {
    SCOPED_TRACE(flushed);
    testing_util::TempDir dir;
    Clock clock;
    auto rec = Make(dir.File("r.rbs"), clock);
    ASSERT_TRUE(rec->HandleRfbSegment(Init()).ok());
    Bells(*rec, "a");
    ASSERT_TRUE(rec->HandleRfbSegment(Kind(SegmentMessageStart, 0)).ok());
    ASSERT_TRUE(rec->HandleRfbSegment(Bytes(std::string("\0\0\0\x01", 4))).ok());
    if (flushed) {
      ASSERT_TRUE(rec->HandleRfbSegment(Kind(SegmentConnectionClosed)).ok());
    }
    rec->Close();
    EXPECT_EQ(Stream(testing_util::ReadFile(dir.File("r.rbs"))), kStart + "a");
  }
}

// Once the process's end has closed every recording, no new one starts: it
// would be cut off unfinished. In a child process, as the refusal is for
// the rest of the process.
TEST(RecorderDeathTest, NoRecordingStartsOnceAllAreClosed) {
  testing_util::TempDir dir;
  EXPECT_EXIT(
      {
        Recorder::CloseAll();
        Clock clock;
        auto r = Recorder::NewRecorder(dir.File("late.rbs"), {clock.Fn(), false});
        std::_Exit(!r.ok() && !std::filesystem::exists(dir.File("late.rbs")) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace glimra
