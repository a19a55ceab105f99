#include "glimra/encodings/encodings.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace glimra {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

PixelFormat Format(int bpp, int depth) {
  PixelFormat pf = NewPixelFormat(bpp);
  pf.Depth = static_cast<uint8_t>(depth);
  return pf;
}

struct Case {
  std::string name;
  std::function<std::shared_ptr<IEncoding>()> make;
  PixelFormat pf;
  uint16_t w, h;
  Bytes payload;                   // exactly what the rectangle's payload is
  std::string error;               // empty when Read succeeds
  std::optional<Bytes> rewritten;  // what WriteTo writes, when checked
};

template <typename T>
std::function<std::shared_ptr<IEncoding>()> Make() {
  return [] { return std::make_shared<T>(); };
}

std::vector<Case> Cases() {
  const PixelFormat p32 = Format(32, 24), p32d32 = Format(32, 32), p16 = Format(16, 16),
                    p8 = Format(8, 8);
  Bytes hextile20;
  // 20x20 at 8 bpp: tiles 16x16, 4x16, 16x4, 4x4; raw tiles carry w*h bytes.
  for (int n : {256, 64, 64, 16}) {
    hextile20.push_back(1);
    hextile20.insert(hextile20.end(), n, 0x33);
  }
  Bytes cursor = Bytes(256 * 256 * 4 + 32 * 256, 1);
  // 40x20 at 16 bpp, six tiles of every kind: raw, background only,
  // foreground with plain sub-rectangles, coloured sub-rectangles, none, and
  // a partial raw tile.
  Bytes hextile_mixed = Cat({{1},
                             Bytes(16 * 16 * 2, 0x11),
                             {2},
                             {0xa, 0xb},
                             {4 | 8},
                             {0xc, 0xd},
                             {2},
                             Bytes(2 * 2, 0x22),
                             {8 | 16},
                             {3},
                             Bytes(3 * 4, 0x33),
                             {0},
                             {1},
                             Bytes(8 * 4 * 2, 0x44)});
  return {
      {"raw", Make<RawEncoding>(), p16, 3, 2, Bytes(12, 5), "", Bytes(12, 5)},
      {"copyrect", Make<CopyRectEncoding>(), p32, 9, 9, {0, 1, 0, 2}, "", Bytes{0, 1, 0, 2}},
      {"rre", Make<RREEncoding>(), p16, 10, 10, Cat({{0, 0, 0, 2}, {9, 9}, Bytes(2 * (2 + 8), 4)}),
       "", Cat({{0, 0, 0, 2}, {9, 9}, Bytes(20, 4)})},
      {"corre", Make<CoRREEncoding>(), p32, 10, 10, Cat({{0, 0, 0, 1}, Bytes(4, 1), Bytes(8, 2)}),
       "", std::nullopt},
      {"hextile 20x20 raw tiles", Make<HextileEncoding>(), p8, 20, 20, hextile20, "", hextile20},
      // Raw wins over every other bit of the sub-encoding byte.
      {"hextile raw with other bits", Make<HextileEncoding>(), p8, 2, 2, Cat({{0x1f}, Bytes(4, 7)}),
       "", std::nullopt},
      {"hextile bg fg coloured subrects", Make<HextileEncoding>(), p16, 16, 16,
       Cat({{2 | 4 | 8 | 16}, {1, 1}, {2, 2}, {2}, Bytes(2 * (2 + 2), 3)}), "", std::nullopt},
      {"hextile plain subrects", Make<HextileEncoding>(), p16, 16, 16,
       Cat({{8}, {3}, Bytes(3 * 2, 3)}), "", std::nullopt},
      {"hextile mixed tiles", Make<HextileEncoding>(), p16, 40, 20, hextile_mixed, "",
       hextile_mixed},
      {"hextile empty", Make<HextileEncoding>(), p16, 0, 16, {}, "", Bytes{}},
      {"zlib",
       Make<ZLibEncoding>(),
       p32,
       4,
       4,
       {0, 0, 0, 3, 7, 8, 9},
       "",
       Bytes{0, 0, 0, 3, 7, 8, 9}},
      {"zrle empty", Make<ZRLEEncoding>(), p32, 4, 4, {0, 0, 0, 0}, "", Bytes{0, 0, 0, 0}},
      {"tight fill depth 24",
       Make<TightEncoding>(),
       p32,
       4,
       4,
       {0x80, 1, 2, 3},
       "",
       Bytes{0x80, 1, 2, 3}},
      {"tight fill depth 32",
       Make<TightEncoding>(),
       p32d32,
       4,
       4,
       {0x80, 1, 2, 3, 4},
       "",
       std::nullopt},
      {"tight two-colour palette plain", Make<TightEncoding>(), p32, 10, 3,
       Cat({{0x40, 1, 1}, Bytes(6, 9), Bytes(6, 8)}), "", std::nullopt},
      {"tight four-colour palette compressed", Make<TightEncoding>(), p32, 10, 10,
       Cat({{0x40, 1, 3}, Bytes(12, 9), {5}, Bytes(5, 8)}), "", std::nullopt},
      {"tight copy 2x2 compressed", Make<TightEncoding>(), p32, 2, 2,
       Cat({{0x00, 0x82, 0x01}, Bytes(130, 1)}), "", std::nullopt},
      {"tight copy 1x2 plain", Make<TightEncoding>(), p32, 1, 2, Cat({{0x00}, Bytes(6, 1)}), "",
       std::nullopt},
      {"tight gradient", Make<TightEncoding>(), p16, 4, 4, Cat({{0x40, 2}, {3}, Bytes(3, 1)}), "",
       std::nullopt},
      {"tight bad filter", Make<TightEncoding>(), p16, 4, 4, {0x40, 7}, "", Bytes{0x40, 7}},
      {"tight jpeg", Make<TightEncoding>(), p32, 4, 4, Cat({{0x90, 3}, Bytes(3, 1)}), "",
       std::nullopt},
      {"tight jpeg 8 bpp", Make<TightEncoding>(), p8, 4, 4,
       Cat({{0x90, 0x81, 0x01}, Bytes(129, 2)}), "", std::nullopt},
      // Control byte above JPEG: read as basic compression, copy filter.
      {"tight incorrect control", Make<TightEncoding>(), p8, 2, 2, Cat({{0xa0}, Bytes(4, 1)}), "",
       std::nullopt},
      {"tightpng fill",
       Make<TightPngEncoding>(),
       p32,
       4,
       4,
       {0x80, 1, 2, 3},
       "",
       Bytes{0x80, 1, 2, 3}},
      {"tightpng png", Make<TightPngEncoding>(), p32, 4, 4, Cat({{0xa0, 2}, {7, 7}}), "",
       Bytes{0xa0, 2, 7, 7}},
      {"tightpng jpeg", Make<TightPngEncoding>(), p32, 4, 4, Cat({{0x90, 1}, {7}}), "",
       std::nullopt},
      {"tightpng basic",
       Make<TightPngEncoding>(),
       p32,
       4,
       4,
       {0x00},
       "unknown tight compression 0",
       std::nullopt},
      {"tightpng unknown",
       Make<TightPngEncoding>(),
       p32,
       4,
       4,
       {0xb0},
       "unknown tight compression 11",
       std::nullopt},
      {"cursor 256x256", Make<CursorPseudoEncoding>(), p32, 256, 256, cursor, "", Bytes{}},
      {"cursor width 0", Make<CursorPseudoEncoding>(), p32, 0, 5, {}, "", Bytes{}},
      {"led state", Make<LedStatePseudoEncoding>(), p32, 1, 1, {5}, "", Bytes{5}},
      // Real servers send the state with a zero-area rectangle.
      {"led state zero area", Make<LedStatePseudoEncoding>(), p32, 0, 0, {6}, "", Bytes{6}},
      {"extended desktop size", Make<ExtendedDesktopSizePseudoEncoding>(), p32, 800, 600,
       Cat({{2, 0, 0, 0}, Bytes(32, 1)}), "", Cat({{2, 0, 0, 0}, Bytes(32, 1)})},
      {"desktop name",
       Make<DesktopNamePseudoEncoding>(),
       p32,
       0,
       0,
       {0, 0, 0, 2, 'h', 'i'},
       "",
       Bytes{0, 0, 0, 2, 'h', 'i'}},
  };
}

// A sink whose peer has gone: every write of at least one byte fails.
struct BrokenWriter : ByteWriter {
  base::Status Write(std::span<const uint8_t> data) override {
    return data.empty() ? base::Status::Ok() : base::Status::Error("broken pipe");
  }
};

TEST(EncodingsTest, ReadsExactlyThePayload) {
  const Bytes tail = {0xee, 0xee, 0xee};
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Bytes stream = Cat({c.payload, tail});
    SpanReader src(stream);
    RfbReadHelper r(src);
    auto enc = c.make();
    Rectangle rect;
    rect.Width = c.w;
    rect.Height = c.h;
    auto got = enc->Read(c.pf, rect, r);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(src.Remaining(), tail.size());
    EXPECT_FALSE(r.Collecting());
    if (c.rewritten) {
      VectorWriter w;
      auto n = (*got)->WriteTo(w);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(w.bytes, *c.rewritten);
      EXPECT_EQ(*n, c.rewritten->size());
      // A failed write reaches the caller whenever there was anything to write.
      BrokenWriter broken;
      EXPECT_EQ((*got)->WriteTo(broken).ok(), c.rewritten->empty());
    }
  }
}

// Hands out at most `piece` bytes per read.
class PieceReader : public ByteReader {
 public:
  PieceReader(std::span<const uint8_t> data, size_t piece) : data_(data), piece_(piece) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) return EofError();
    const size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t piece_;
  size_t pos_ = 0;
};

struct Published : SegmentConsumer {
  base::Status Consume(const RfbSegment& seg) override {
    if (seg.SegmentType == SegmentBytes)
      bytes.insert(bytes.end(), seg.Bytes.begin(), seg.Bytes.end());
    return base::Status::Ok();
  }
  Bytes bytes;
};

TEST(EncodingsTest, BufferedReadsPublishAndKeepThePayloadWhereverRefillsFall) {
  // Payloads measured in place in the read buffer must come out the same
  // whether they lie wholly in it or cross refills at any point; a reader
  // that keeps no payloads skips exactly as many bytes.
  const Bytes tail = {0xee, 0xee, 0xee};
  for (const Case& c : Cases()) {
    if (!c.error.empty()) continue;
    for (size_t piece : {1, 3, 7, 64, 1000, 1 << 20}) {
      for (size_t size : {size_t{16}, BufferedReader::kDefaultSize}) {
        for (bool keep : {true, false}) {
          SCOPED_TRACE(c.name + " piece " + std::to_string(piece) + " buffer " +
                       std::to_string(size) + (keep ? "" : " not kept"));
          // A byte ahead of the payload, as the rectangle header is, so that
          // the buffer holds payload bytes when Read starts.
          Bytes stream = Cat({{0xdd}, c.payload, tail});
          PieceReader src(stream, piece);
          BufferedReader buffered(src, size);
          auto published = std::make_shared<Published>();
          auto listeners = std::make_shared<MultiListener>();
          listeners->AddListener(published);
          RfbReadHelper r(buffered, listeners);
          r.SetKeepPayloads(keep);
          Rectangle rect;
          rect.Width = c.w;
          rect.Height = c.h;
          ASSERT_TRUE(r.ReadUint8().ok());
          // The result points to the encoding, which the caller keeps.
          auto enc = c.make();
          auto got = enc->Read(c.pf, rect, r);
          ASSERT_TRUE(got.ok()) << got.status().message();
          ASSERT_TRUE(r.Flush().ok());
          EXPECT_EQ(published->bytes, Cat({{0xdd}, c.payload}));
          EXPECT_EQ(src.Remaining() + buffered.Buffered(), tail.size());
          if (c.rewritten && keep) {
            VectorWriter w;
            ASSERT_TRUE((*got)->WriteTo(w).ok());
            EXPECT_EQ(w.bytes, *c.rewritten);
          }
        }
      }
    }
  }
}

TEST(EncodingsTest, TruncatedPayloadsNeverOverrun) {
  // Every prefix of every payload: Read may fail or succeed, but never reads
  // past the stream's end or leaves collection running.
  for (const Case& c : Cases()) {
    if (c.payload.size() > 4096) continue;
    for (size_t cut = 0; cut < c.payload.size(); ++cut) {
      SCOPED_TRACE(c.name + " cut at " + std::to_string(cut));
      Bytes stream(c.payload.begin(), c.payload.begin() + cut);
      SpanReader src(stream);
      RfbReadHelper r(src);
      Rectangle rect;
      rect.Width = c.w;
      rect.Height = c.h;
      c.make()->Read(c.pf, rect, r).IgnoreError();  // may fail; what is checked is the reads
      EXPECT_FALSE(r.Collecting());
    }
  }
}

TEST(EncodingsTest, RawHandsOutFreshObjectsOthersThemselves) {
  Bytes data(8, 1);
  SpanReader src(data);
  RfbReadHelper r(src);
  auto raw = std::make_shared<RawEncoding>();
  auto zrle = std::make_shared<ZRLEEncoding>();
  Rectangle rect;
  rect.Width = 1;
  rect.Height = 1;
  auto a = raw->Read(NewPixelFormat(32), rect, r);
  ASSERT_TRUE(a.ok());
  EXPECT_NE(a->get(), raw.get());
  Bytes z = {0, 0, 0, 0};
  SpanReader zsrc(z);
  RfbReadHelper zr(zsrc);
  auto b = zrle->Read(NewPixelFormat(32), rect, zr);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->get(), zrle.get());
}

TEST(EncodingsTest, DefaultRegistrationOrder) {
  std::vector<EncodingType> got;
  for (const auto& e : NewDefaultEncodings()) got.push_back(e->Type());
  EXPECT_EQ(got, (std::vector<EncodingType>{EncRaw, EncTight, EncCursorPseudo, EncLedStatePseudo,
                                            EncTightPng, EncRRE, EncZlib, EncZRLE, EncCopyRect,
                                            EncCoRRE, EncHextile}));
}

}  // namespace
}  // namespace glimra
