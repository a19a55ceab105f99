#include <memory>
#include <random>
#include <string>
#include <vector>

#include "glimra/common/pixel_format.h"
#include "glimra/common/rfb_constants.h"
#include "glimra/common/rfb_read_helper.h"
#include "glimra/common/segment.h"
#include "glimra/common/stream.h"
#include "glimra/common/vnc_auth.h"
#include "gtest/gtest.h"

namespace glimra {
namespace {

using Bytes = std::vector<uint8_t>;

// Delivers its data in the given piece sizes, counting the reads.
class PiecewiseReader : public ByteReader {
 public:
  PiecewiseReader(Bytes data, std::vector<size_t> pieces)
      : data_(std::move(data)), pieces_(std::move(pieces)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    ++reads;
    if (pos_ >= data_.size()) return EofError();
    size_t n = std::min(buf.size(), data_.size() - pos_);
    if (next_ < pieces_.size()) n = std::min(n, pieces_[next_++]);
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  Bytes data_;
  std::vector<size_t> pieces_;
  size_t pos_ = 0, next_ = 0;
};

// Keeps a copy of every segment it sees; may be told to fail.
class Recorder : public SegmentConsumer {
 public:
  base::Status Consume(const RfbSegment& seg) override {
    types.push_back(seg.SegmentType);
    if (seg.SegmentType == SegmentBytes) {
      pieces.emplace_back(seg.Bytes.begin(), seg.Bytes.end());
      all.insert(all.end(), seg.Bytes.begin(), seg.Bytes.end());
    }
    if (fail) return base::Status::Error("consumer failed");
    return base::Status::Ok();
  }
  bool fail = false;
  std::vector<SegmentType> types;
  std::vector<Bytes> pieces;
  Bytes all;
};

TEST(RfbReadHelperTest, CompactLengths) {
  struct Case {
    Bytes in;
    uint32_t want;
    size_t used;
  } cases[] = {
      {{0x7f}, 127, 1},
      {{0x80, 0x01}, 128, 2},
      {{0xff, 0xff, 0xff}, 4194303, 3},
      {{0x81, 0x80, 0x02, 0xaa}, 1 + (2u << 14), 3},
      {{0x05, 0xff}, 5, 1},
  };
  for (const auto& c : cases) {
    SpanReader src(c.in);
    RfbReadHelper r(src);
    auto got = r.ReadCompactLen();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(c.in.size() - src.Remaining(), c.used);
  }
  Bytes cut = {0x80};
  SpanReader src(cut);
  RfbReadHelper r(src);
  EXPECT_FALSE(r.ReadCompactLen().ok());
}

TEST(RfbReadHelperTest, TightDataIsPlainBelowTwelveBytes) {
  Bytes eleven(11, 7);
  eleven.push_back(99);
  SpanReader a(eleven);
  RfbReadHelper ra(a);
  auto got = ra.ReadTightData(11);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Bytes(11, 7));
  EXPECT_EQ(a.Remaining(), 1u);

  Bytes compressed = {3, 1, 2, 3, 99};
  SpanReader b(compressed);
  RfbReadHelper rb(b);
  got = rb.ReadTightData(12);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (Bytes{1, 2, 3}));
  EXPECT_EQ(b.Remaining(), 1u);
}

TEST(RfbReadHelperTest, PublishesEachPieceAndCollectsTheWhole) {
  Bytes data(100);
  for (int i = 0; i < 100; ++i) data[i] = static_cast<uint8_t>(i);
  PiecewiseReader src(data, {60, 40});
  auto rec = std::make_shared<Recorder>();
  auto listeners = std::make_shared<MultiListener>();
  listeners->AddListener(rec);
  RfbReadHelper r(src, listeners);
  r.StartByteCollection();
  auto got = r.ReadBytes(100);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, data);
  ASSERT_EQ(rec->pieces.size(), 2u);
  EXPECT_EQ(rec->pieces[0].size(), 60u);
  EXPECT_EQ(rec->pieces[1].size(), 40u);
  EXPECT_EQ(r.EndByteCollection(), data);
  EXPECT_FALSE(r.Collecting());
}

TEST(RfbReadHelperTest, FailingConsumerStopsDeliveryAndFailsTheRead) {
  Bytes data = {1, 2, 3, 4};
  SpanReader src(data);
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  first->fail = true;
  auto listeners = std::make_shared<MultiListener>();
  listeners->AddListener(first);
  listeners->AddListener(second);
  RfbReadHelper r(src, listeners);
  uint8_t buf[4];
  auto n = r.Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().message(), "consumer failed");
  EXPECT_EQ(first->all.size(), 4u);
  EXPECT_TRUE(second->types.empty());
  // Removing the failing consumer lets the rest of the stream through.
  listeners->RemoveListener(first.get());
  EXPECT_EQ(listeners->Size(), 1u);
}

TEST(RfbReadHelperTest, ShortStreamAndHostileLengths) {
  Bytes three = {1, 2, 3};
  SpanReader src(three);
  RfbReadHelper r(src);
  auto got = r.ReadBytes(5);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "RfbReadHelper.ReadBytes unable to read bytes");
  EXPECT_TRUE(r.ReadBytes(0).ok());

  // A length beyond the bound is refused before anything is read or kept.
  SpanReader src2(three);
  RfbReadHelper r2(src2);
  EXPECT_FALSE(r2.ReadBytes(size_t{0xffffffff}).ok());
  EXPECT_EQ(src2.Remaining(), 3u);

  // A large announced length on a short stream fails without keeping more
  // than arrived.
  SpanReader src3(three);
  RfbReadHelper r3(src3);
  EXPECT_FALSE(r3.ReadBytes(200u << 20).ok());
  EXPECT_FALSE(r3.Skip(uint64_t{1} << 40).ok());
}

TEST(RfbReadHelperTest, CoalescesOverABufferedSourceInOrder) {
  // Two source reads of 10 bytes each; many small reads on top.
  Bytes data(20);
  for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(i);
  PiecewiseReader src(data, {10, 10});
  BufferedReader buffered(src);
  auto rec = std::make_shared<Recorder>();
  auto listeners = std::make_shared<MultiListener>();
  listeners->AddListener(rec);
  RfbReadHelper r(buffered, listeners);
  ASSERT_TRUE(r.ReadUint16().ok());
  ASSERT_TRUE(r.ReadUint16().ok());
  EXPECT_TRUE(rec->pieces.empty());           // held back: more is buffered
  ASSERT_TRUE(r.SendRectSeparator(-1).ok());  // publishes what came before it
  // A read made around the helper (as the loop reads a type byte) and
  // published by hand appears once, in its place.
  ASSERT_TRUE(ReadU8(buffered).ok());
  uint8_t four[1] = {4};
  ASSERT_TRUE(r.PublishBytes(four).ok());
  ASSERT_TRUE(r.Skip(5).ok());  // drains the first piece: published
  ASSERT_TRUE(r.ReadBytes(10).ok());
  EXPECT_EQ(rec->all, data);
  ASSERT_EQ(rec->types.size(), 5u);
  EXPECT_EQ(rec->types[1], SegmentRectSeparator);
  EXPECT_EQ(rec->pieces[0], (Bytes{0, 1, 2, 3}));
  EXPECT_EQ(rec->pieces.back(), Bytes(data.begin() + 10, data.end()));
}

// Delivers its data in random pieces and passes bytes on when asked,
// noting which ranges it read out and which it passed.
class PassingReader : public ByteReader {
 public:
  PassingReader(const Bytes& data, uint32_t seed) : data_(data), rng_(seed) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = Next(buf.size());
    if (!n.ok()) return n;
    std::copy_n(data_.begin() + pos_, *n, buf.begin());
    read_out.insert(read_out.end(), data_.begin() + pos_, data_.begin() + pos_ + *n);
    pos_ += *n;
    return n;
  }
  std::optional<base::Result<size_t>> Pass(size_t max) override {
    auto n = Next(max);
    if (n.ok()) {
      passed += *n;
      pos_ += *n;
    }
    return n;
  }
  Bytes read_out;
  size_t passed = 0;

 private:
  base::Result<size_t> Next(size_t max) {
    if (pos_ >= data_.size()) return EofError();
    std::uniform_int_distribution<size_t> piece(1, 70000);
    return std::min({max, data_.size() - pos_, piece(rng_)});
  }
  const Bytes& data_;
  std::mt19937 rng_;
  size_t pos_ = 0;
};

class BytesConsumer : public SegmentConsumer {
 public:
  explicit BytesConsumer(bool wants) : wants_(wants) {}
  base::Status Consume(const RfbSegment& seg) override {
    if (seg.SegmentType == SegmentBytes) all.insert(all.end(), seg.Bytes.begin(), seg.Bytes.end());
    return base::Status::Ok();
  }
  bool WantsBytes() const override { return wants_; }
  Bytes all;

 private:
  bool wants_;
};

// Records of a 4-byte length, that many payload bytes (skipped) and a
// 2-byte number, read over random piece boundaries and buffer sizes: every
// number is found where it was written, whether the payloads were passed on
// or read; a consumer that wants the bytes gets the whole stream, in order.
TEST(RfbReadHelperTest, SkipsPassOnlyWhatNoConsumerWantsAndKeepTheirPlace) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    const size_t lengths[] = {0, 5, 4095, 4096, 16384, 20000, 300003};
    Bytes data;
    std::vector<size_t> lens;
    for (int i = 0; i < 40; ++i) {
      const size_t len = lengths[rng() % std::size(lengths)];
      lens.push_back(len);
      PutU32(data, static_cast<uint32_t>(len));
      for (size_t j = 0; j < len; ++j) data.push_back(static_cast<uint8_t>(j * 31 + i));
      PutU16(data, static_cast<uint16_t>(i * 1000 + 7));
    }
    for (bool wants : {false, true}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << (wants ? ", wanted" : ", passed"));
      PassingReader src(data, seed);
      BufferedReader buffered(src, 1000 + rng() % 70000);
      auto consumer = std::make_shared<BytesConsumer>(wants);
      auto listeners = std::make_shared<MultiListener>();
      listeners->AddListener(consumer);
      RfbReadHelper r(buffered, listeners);
      r.SetKeepPayloads(false);
      for (size_t i = 0; i < lens.size(); ++i) {
        auto len = r.ReadUint32();
        ASSERT_TRUE(len.ok()) << i;
        ASSERT_EQ(*len, lens[i]);
        ASSERT_TRUE(r.Skip(*len).ok()) << i;
        auto number = r.ReadUint16();
        ASSERT_TRUE(number.ok()) << i;
        ASSERT_EQ(*number, i * 1000 + 7);
      }
      uint8_t one[1];
      EXPECT_TRUE(IsEof(r.Read(one).status()));
      ASSERT_TRUE(r.Flush().ok());
      EXPECT_EQ(src.read_out.size() + src.passed, data.size());
      if (wants) {
        EXPECT_EQ(src.passed, 0u);
        EXPECT_EQ(consumer->all, data);
      } else {
        EXPECT_GT(src.passed, data.size() / 2);
        EXPECT_TRUE(consumer->all.empty());
      }
    }
  }
}

// The helper keeps the consumer list between segments: a consumer added or
// removed between two of them is seen at the next one all the same.
TEST(RfbReadHelperTest, ConsumersAddedOrRemovedTakePartFromTheNextSegment) {
  Bytes data(8, 9);
  SpanReader src(data);
  auto listeners = std::make_shared<MultiListener>();
  auto first = std::make_shared<Recorder>();
  listeners->AddListener(first);
  RfbReadHelper r(src, listeners);
  ASSERT_TRUE(r.SendMessageStart(0).ok());
  auto second = std::make_shared<Recorder>();
  listeners->AddListener(second);
  ASSERT_TRUE(r.ReadBytes(8).ok());
  listeners->RemoveListener(first.get());
  ASSERT_TRUE(r.SendMessageEnd(0).ok());
  EXPECT_EQ(first->types, (std::vector<SegmentType>{SegmentMessageStart, SegmentBytes}));
  EXPECT_EQ(second->types, (std::vector<SegmentType>{SegmentBytes, SegmentMessageEnd}));
  EXPECT_EQ(second->all, data);
}

// A consumer that wants the bytes, joining a list whose consumers do not,
// gets every byte taken after the segment it joined at, across refills.
TEST(RfbReadHelperTest, AConsumerWantingBytesJoiningLateGetsTheRestOfTheStream) {
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  SpanReader src(data);
  BufferedReader buffered(src, 64);
  auto listeners = std::make_shared<MultiListener>();
  listeners->AddListener(std::make_shared<BytesConsumer>(false));
  RfbReadHelper r(buffered, listeners);
  r.SetKeepPayloads(false);
  ASSERT_TRUE(r.Skip(10).ok());
  ASSERT_TRUE(r.SendRectSeparator(-1).ok());
  ASSERT_TRUE(r.Skip(90).ok());
  ASSERT_TRUE(r.SendRectSeparator(-1).ok());
  auto late = std::make_shared<BytesConsumer>(true);
  listeners->AddListener(late);
  ASSERT_TRUE(r.Skip(5).ok());
  ASSERT_TRUE(r.SendRectSeparator(-1).ok());
  ASSERT_TRUE(r.Skip(195).ok());
  ASSERT_TRUE(r.Flush().ok());
  EXPECT_EQ(late->all, Bytes(data.begin() + 100, data.end()));
}

// Separators go out only while some consumer takes them, from the next
// segment after one that does joins.
TEST(RfbReadHelperTest, SeparatorsOnlyWhileAConsumerTakesThem) {
  struct Types : SegmentConsumer {
    explicit Types(bool separators) : separators(separators) {}
    base::Status Consume(const RfbSegment& seg) override {
      types.push_back(seg.SegmentType);
      return base::Status::Ok();
    }
    bool WantsSeparators() const override { return separators; }
    bool separators;
    std::vector<SegmentType> types;
  };
  Bytes data(4, 1);
  SpanReader src(data);
  auto listeners = std::make_shared<MultiListener>();
  auto plain = std::make_shared<Types>(false);
  listeners->AddListener(plain);
  RfbReadHelper r(src, listeners);
  ASSERT_TRUE(r.SendRectSeparator(-1).ok());
  ASSERT_TRUE(r.SendMessageEnd(0).ok());
  auto taker = std::make_shared<Types>(true);
  listeners->AddListener(taker);
  ASSERT_TRUE(r.SendRectSeparator(-1).ok());
  EXPECT_EQ(plain->types, (std::vector<SegmentType>{SegmentMessageEnd, SegmentRectSeparator}));
  EXPECT_EQ(taker->types, (std::vector<SegmentType>{SegmentRectSeparator}));
}

TEST(BufferedReaderTest, ServesSmallReadsFromOneLargeRead) {
  Bytes data(5000, 1);
  PiecewiseReader src(data, {});
  BufferedReader b(src);
  for (int i = 0; i < 2500; ++i) {
    uint8_t two[2];
    ASSERT_TRUE(ReadFull(b, two).ok());
  }
  EXPECT_EQ(src.reads, 1);
  EXPECT_EQ(b.Buffered(), 0u);
  uint8_t one[1];
  EXPECT_TRUE(IsEof(b.Read(one).status()));
  // The end is told by its code: another error with the same text is not it.
  EXPECT_FALSE(IsEof(base::Status::Error("EOF")));
}

TEST(NameTablesTest, NamesAndEmptyNames) {
  EXPECT_EQ(EncodingTypeName(3), "");
  EXPECT_EQ(EncodingTypeName(-224), "EncLastRectPseudo");
  EXPECT_EQ(EncodingTypeName(-23), "EncJPEGQualityLevelPseudo10");
  EXPECT_EQ(EncodingTypeName(-32), "EncJPEGQualityLevelPseudo1");
  EXPECT_EQ(EncodingTypeName(-247), "EncCompressionLevel10");
  EXPECT_EQ(EncodingTypeName(-256), "EncCompressionLevel1");
  EXPECT_EQ(EncodingTypeName(1464686206), "EncOffscreenCopyRect");
  EXPECT_NE(EncodingTypeName(-261).find("Pseudo"), std::string_view::npos);
  EXPECT_EQ(EncodingTypeName(-260).find("Pseudo"), std::string_view::npos);
  EXPECT_EQ(ClientMessageTypeName(248), "");
  EXPECT_EQ(ClientMessageTypeName(255), "QEMUExtendedKeyEvent");
  EXPECT_EQ(ServerMessageTypeName(ServerFence), "");
  EXPECT_EQ(ServerMessageTypeName(1), "SetColourMapEntries");
  EXPECT_EQ(SegmentTypeName(SegmentMessageEnd), "SegmentMessageEnd");
}

TEST(PixelFormatTest, WireForms) {
  PixelFormat pf = NewPixelFormat(32);
  EXPECT_EQ(pf.Depth, 24);
  VectorWriter w;
  ASSERT_TRUE(pf.WriteTo(w).ok());
  EXPECT_EQ(w.bytes, (Bytes{32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}));

  // A colour-map format writes no maxima or shifts; odd flags are 0 or 1.
  PixelFormat cm = NewPixelFormat(32);
  cm.TrueColor = 0;
  cm.BigEndian = 7;
  auto cm_wire = cm.Wire();
  EXPECT_EQ(Bytes(cm_wire.begin(), cm_wire.end()),
            (Bytes{32, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Reading: a zero flag leaves what was there.
  PixelFormat got = NewPixelFormat(16);
  Bytes wire = {8, 8, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0};
  SpanReader src(wire);
  ASSERT_TRUE(got.ReadFrom(src).ok());
  EXPECT_EQ(got.BPP, 8);
  EXPECT_EQ(got.TrueColor, 1);
  EXPECT_EQ(got.GreenShift, 4);

  EXPECT_EQ(TightBytesPerPixel(NewPixelFormat(32)), 3);
  PixelFormat deep = NewPixelFormat(32);
  deep.Depth = 32;
  EXPECT_EQ(TightBytesPerPixel(deep), 4);
  EXPECT_EQ(TightBytesPerPixel(NewPixelFormat(16)), 2);
}

TEST(VncAuthTest, KeyAndResponse) {
  EXPECT_EQ(VncDesKey(""), (std::array<uint8_t, 8>{}));
  EXPECT_EQ(VncDesKey("0123456789"), VncDesKey("01234567"));
  // Each key byte's bits are mirrored: 0x01 -> 0x80, 'a' (0x61) -> 0x86.
  auto key =
      VncDesKey(std::string("\x01"
                            "a",
                            2));
  EXPECT_EQ(key[0], 0x80);
  EXPECT_EQ(key[1], 0x86);

  // The two halves are separate blocks: swapping them swaps the answers.
  std::array<uint8_t, 16> c{};
  for (int i = 0; i < 16; ++i) c[i] = static_cast<uint8_t>(i * 17);
  std::array<uint8_t, 16> swapped;
  std::copy(c.begin() + 8, c.end(), swapped.begin());
  std::copy(c.begin(), c.begin() + 8, swapped.begin() + 8);
  auto a = VncAuthResponse("secret", c);
  auto b = VncAuthResponse("secret", swapped);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 8, b.begin() + 8));
  EXPECT_NE(a, VncAuthResponse("secreT", c));
  EXPECT_TRUE(VncResponseMatches(a, a));
  EXPECT_FALSE(VncResponseMatches(a, b));
  // A known answer: DES of an all-zero block under the all-zero key.
  std::array<uint8_t, 16> zero{};
  auto z = VncAuthResponse("", zero);
  EXPECT_EQ(Bytes(z.begin(), z.begin() + 8),
            (Bytes{0x8c, 0xa6, 0x4d, 0xe9, 0xc1, 0xb1, 0x23, 0xa7}));
}

}  // namespace
}  // namespace glimra
