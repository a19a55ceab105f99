#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glimra/playback/fbs_play_listener.h"
#include "glimra/playback/fbs_reader.h"
#include "glimra/recorder/recorder.h"
#include "lib/testing/test_util.h"

namespace glimra {
namespace {

class FakeViewer : public IServerConn {
 public:
  PixelFormat CurrentPixelFormat() const override { return pf; }
  std::string DesktopName() const override { return name; }
  EncodingList Encodings() const override { return {}; }
  uint16_t Height() const override { return h; }
  std::string Protocol() const override { return "RFB 003.008\n"; }
  base::Result<size_t> Read(std::span<uint8_t>) override { return EofError(); }
  void SetColorMap(const ColorMap&) override {}
  void SetDesktopName(std::string n) override { name = std::move(n); }
  void SetEncodings(const std::vector<EncodingType>&) override {}
  void SetHeight(uint16_t v) override { h = v; }
  void SetPixelFormat(const PixelFormat& p) override { pf = p; }
  void SetProtoVersion(std::string) override {}
  void SetWidth(uint16_t v) override { w = v; }
  uint16_t Width() const override { return w; }
  base::Status Write(std::span<const uint8_t> data) override {
    if (gone) return base::Status::Error("broken pipe");
    sent.append(data.begin(), data.end());
    return base::Status::Ok();
  }
  bool gone = false;  // every write fails, as to a viewer that has left
  PixelFormat pf;
  std::string name;
  uint16_t w = 0, h = 0;
  std::string sent;
};

class FakeClientMessage : public ClientMessage {
 public:
  explicit FakeClientMessage(ClientMessageType t) : t_(t) {}
  base::Result<std::shared_ptr<ClientMessage>> Read(ByteReader&) override {
    return base::Status::Error("unused");
  }
  ClientMessageType Type() const override { return t_; }
  base::Status Write(ByteWriter&) const override { return base::Status::Ok(); }

 private:
  ClientMessageType t_;
};

RfbSegment ClientMsg(ClientMessageType t) {
  RfbSegment seg;
  seg.SegmentType = SegmentFullyParsedClientMessage;
  seg.ClientMsg = std::make_shared<FakeClientMessage>(t);
  return seg;
}

// Records the messages of `msgs` one block each, block i stamped at
// stamps[i] ms.
void Record(const std::string& path, const std::vector<std::string>& msgs,
            const std::vector<int64_t>& stamps) {
  int64_t now = 0;
  auto rec = Recorder::NewRecorder(path, {[&] { return now; }, false});
  ASSERT_TRUE(rec.ok());
  auto init = std::make_shared<ServerInit>();
  init->FBWidth = 320;
  init->FBHeight = 200;
  init->PixelFormat = NewPixelFormat(16);
  init->NameText = {'d', 'e', 's', 'k'};
  RfbSegment seg;
  seg.SegmentType = SegmentServerInitMessage;
  seg.ServerInitMsg = init;
  EXPECT_TRUE((*rec)->HandleRfbSegment(seg).ok());
  for (size_t i = 0; i < msgs.size(); ++i) {
    RfbSegment start;
    start.SegmentType = SegmentMessageStart;
    start.UpcomingObjectType = static_cast<int8_t>(msgs[i][0]);
    EXPECT_TRUE((*rec)->HandleRfbSegment(start).ok());
    RfbSegment bytes;
    bytes.Bytes =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msgs[i].data()), msgs[i].size());
    EXPECT_TRUE((*rec)->HandleRfbSegment(bytes).ok());
    now = stamps[i];
    RfbSegment flush;
    flush.SegmentType = SegmentMessageEnd;
    EXPECT_TRUE((*rec)->HandleRfbSegment(flush).ok());
  }
  (*rec)->Close();
}

TEST(PlaybackTest, PlaysOneRecordedMessagePerRequestPacedAndSkipsFences) {
  testing_util::TempDir dir;
  const std::string path = dir.File("rec.rbs");
  // An update with one 2x1 Raw rectangle at 16 bpp, a fence, a Bell.
  const std::string update(
      "\x00\x00\x00\x01"
      "\x00\x01\x00\x02\x00\x02\x00\x01"
      "\x00\x00\x00\x00"
      "\xaa\xbb\xcc\xdd",
      20);
  const std::string fence("\xf8\x00\x00\x00\x00\x00\x00\x01\x02\x10\x20", 11);
  const std::string bell("\x02", 1);
  Record(path, {update, fence, bell}, {100, 150, 400});

  FakeViewer viewer;
  auto reader = ConnectFbsFile(path, viewer);
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  EXPECT_EQ(viewer.w, 320);
  EXPECT_EQ(viewer.h, 200);
  EXPECT_EQ(viewer.pf, NewPixelFormat(16));
  EXPECT_EQ(viewer.name, "desk");

  int64_t now = 5000;
  std::vector<int64_t> waits;
  FBSPlayListener play(viewer, reader.value(),
                       {[&] { return now; }, [&](int64_t ms) { waits.push_back(ms), now += ms; }});
  // Only update requests play anything.
  EXPECT_TRUE(play.Consume(ClientMsg(SetEncodingsMsgType)).ok());
  EXPECT_EQ(viewer.sent, "");

  now += 30;  // time passes between requests; the first request starts the clock
  ASSERT_TRUE(play.Consume(ClientMsg(FramebufferUpdateRequestMsgType)).ok());
  EXPECT_EQ(viewer.sent, update);
  EXPECT_EQ(waits, std::vector<int64_t>{100});

  now += 50;
  ASSERT_TRUE(play.Consume(ClientMsg(FramebufferUpdateRequestMsgType)).ok());
  EXPECT_EQ(viewer.sent, update + bell);  // the fence is passed over
  EXPECT_EQ(waits, (std::vector<int64_t>{100, 250}));

  ASSERT_TRUE(play.Consume(ClientMsg(FramebufferUpdateRequestMsgType)).ok());
  EXPECT_EQ(viewer.sent, update + bell);  // exhausted: nothing more
}

TEST(PlaybackTest, AViewerThatCannotBeWrittenToEndsItsSession) {
  testing_util::TempDir dir;
  const std::string path = dir.File("rec.rbs");
  Record(path, {std::string("\x02", 1)}, {0});
  FakeViewer viewer;
  auto reader = ConnectFbsFile(path, viewer);
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  FBSPlayListener play(viewer, reader.value(), {[] { return int64_t{0}; }, [](int64_t) {}});
  viewer.gone = true;
  // The failed write is the listener's error, which ends the viewer's loop.
  EXPECT_FALSE(play.Consume(ClientMsg(FramebufferUpdateRequestMsgType)).ok());
}

TEST(PlaybackTest, BadFilesAreRefused) {
  testing_util::TempDir dir;
  FakeViewer viewer;
  EXPECT_FALSE(ConnectFbsFile(dir.File("missing.rbs"), viewer).ok());
  testing_util::WriteFile(dir.File("junk.rbs"), "GIF89a......");
  EXPECT_FALSE(ConnectFbsFile(dir.File("junk.rbs"), viewer).ok());
  // A block cut short.
  testing_util::WriteFile(dir.File("short.rbs"), std::string("FBS 001.000\n\0\0\0\x40RFB 003", 23));
  EXPECT_FALSE(ConnectFbsFile(dir.File("short.rbs"), viewer).ok());
  // A damaged length close to 4 GiB is read as what it says, not wrapped
  // to a short padding, and fails at the file's end.
  testing_util::WriteFile(dir.File("huge.rbs"),
                          std::string("FBS 001.000\n\xff\xff\xff\xffRFB 003.003\n", 28));
  EXPECT_FALSE(ConnectFbsFile(dir.File("huge.rbs"), viewer).ok());
}

}  // namespace
}  // namespace glimra
