#include "glimra/encodings/encodings.h"

#include <algorithm>

#include "glimra/common/byte_order.h"
#include "glimra/logger/logger.h"

namespace glimra {
namespace {

base::Result<size_t> WriteCounted(ByteWriter& w, std::span<const uint8_t> bytes) {
  if (auto s = w.Write(bytes); !s.ok()) return s;
  return bytes.size();
}

}  // namespace

base::Status StoreBytes(std::vector<uint8_t>& buffer, std::span<const uint8_t> bytes) {
  if (buffer.size() + bytes.size() > RfbReadHelper::kMaxKeptBytes) {
    base::Status s = TooLargeError("kept payload", buffer.size() + bytes.size());
    logger::Error("Error in encoding while saving bytes: ", s);
    return s;
  }
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  return base::Status::Ok();
}

base::Result<std::shared_ptr<IEncoding>> RawEncoding::Read(const PixelFormat& pf,
                                                           const Rectangle& rect,
                                                           RfbReadHelper& r) {
  uint64_t size = uint64_t{rect.Width} * rect.Height * (pf.BPP / 8);
  if (!r.KeepPayloads()) {
    // Nothing kept, so nothing to tell this rectangle's apart from.
    bytes.clear();
    if (auto s = r.Skip(size); !s.ok()) return s;
    return Unowned(this);
  }
  auto bytes = r.ReadBytes(size);
  if (!bytes.ok()) return bytes.status();
  auto out = std::make_shared<RawEncoding>();
  out->bytes = std::move(*bytes);
  return std::shared_ptr<IEncoding>(std::move(out));
}

size_t RawEncoding::MeasureBuffered(const PixelFormat& pf, const Rectangle& rect,
                                    std::span<const uint8_t> buffered) const {
  const uint64_t size = uint64_t{rect.Width} * rect.Height * (pf.BPP / 8);
  return size <= buffered.size() ? static_cast<size_t>(size) : 0;
}

base::Result<size_t> RawEncoding::WriteTo(ByteWriter& w) { return WriteCounted(w, bytes); }

base::Result<std::shared_ptr<IEncoding>> CopyRectEncoding::Read(const PixelFormat&,
                                                                const Rectangle&,
                                                                RfbReadHelper& r) {
  auto x = r.ReadUint16();
  if (!x.ok()) return x.status();
  auto y = r.ReadUint16();
  if (!y.ok()) return y.status();
  copyRectSrcX = *x;
  copyRectSrcY = *y;
  return Unowned(this);
}

base::Result<size_t> CopyRectEncoding::WriteTo(ByteWriter& w) {
  std::vector<uint8_t> out;
  PutU16(out, copyRectSrcX);
  PutU16(out, copyRectSrcY);
  return WriteCounted(w, out);
}

base::Result<std::shared_ptr<IEncoding>> RREEncoding::Read(const PixelFormat& pf, const Rectangle&,
                                                           RfbReadHelper& r) {
  int bpp = pf.BPP / 8;
  auto count = r.ReadUint32();
  if (!count.ok()) return count.status();
  numSubRects = *count;
  auto bg = r.ReadBytes(bpp);
  if (!bg.ok()) return bg.status();
  backgroundColor = std::move(*bg);
  auto data = r.ReadBytes(uint64_t{numSubRects} * (bpp + GeometrySize()));
  if (!data.ok()) return data.status();
  subRectData = std::move(*data);
  return Unowned(this);
}

base::Result<size_t> RREEncoding::WriteTo(ByteWriter& w) {
  std::vector<uint8_t> out;
  out.reserve(4 + backgroundColor.size() + subRectData.size());
  PutU32(out, numSubRects);
  out.insert(out.end(), backgroundColor.begin(), backgroundColor.end());
  out.insert(out.end(), subRectData.begin(), subRectData.end());
  return WriteCounted(w, out);
}

base::Result<size_t> BytesEncoding::WriteTo(ByteWriter& w) { return WriteCounted(w, bytes); }

namespace {

constexpr uint8_t kHextileRaw = 1, kHextileBackground = 2, kHextileForeground = 4,
                  kHextileAnySubrects = 8, kHextileColoured = 16;

// The tiles of a rectangle in stream order (rows of 16x16, the last row and
// column cut to the rectangle), walked over bytes in place where they lie
// wholly there.
class HextileTiles {
 public:
  HextileTiles(const Rectangle& rect, int bpp)
      : cols_((rect.Width + 15) / 16),
        rows_(rect.Width == 0 ? 0 : (rect.Height + 15) / 16),
        last_w_(rect.Width - (cols_ - 1) * 16),
        last_h_(rect.Height - (rows_ - 1) * 16),
        bpp_(bpp) {}
  size_t Count() const { return count_; }
  bool Done() const { return next_ == count_; }
  // The size of the next tile; only raw tiles and tiles read field by field
  // need it, so it is worked out from the tile's index when asked.
  int Width() const { return next_ % cols_ + 1 < static_cast<size_t>(cols_) ? 16 : last_w_; }
  int Height() const { return next_ / cols_ + 1 < static_cast<size_t>(rows_) ? 16 : last_h_; }
  void Next() { ++next_; }
  // Walks the tiles that lie wholly at the start of `p`, one after another;
  // returns the bytes they take.
  size_t Walk(std::span<const uint8_t> p) {
    const uint8_t* q = p.data();
    const uint8_t* const end = q + p.size();
    while (next_ < count_ && q < end) {
      const uint8_t e = *q;
      const size_t left = static_cast<size_t>(end - q);
      size_t n;
      if (e & kHextileRaw) {
        n = 1 + size_t{static_cast<uint32_t>(Width() * Height())} * bpp_;
      } else {
        // Branches rather than a table of lengths by sub-encoding byte:
        // the tiles of a rectangle mostly share their sub-encoding, so the
        // branches are predicted and the load of the count byte need not
        // wait for the tile's first byte (a third faster than a table).
        n = 1;
        if (e & kHextileBackground) n += bpp_;
        if (e & kHextileForeground) n += bpp_;
        if (e & kHextileAnySubrects) {
          if (n >= left) break;  // the count byte is not there yet
          n += 1 + size_t{q[n]} * ((e & kHextileColoured) ? bpp_ + 2 : 2);
        }
      }
      if (n > left) break;
      q += n;
      ++next_;
    }
    return static_cast<size_t>(q - p.data());
  }

 private:
  const int cols_, rows_, last_w_, last_h_, bpp_;
  const size_t count_ = static_cast<size_t>(cols_) * rows_;
  size_t next_ = 0;  // index of the next tile, row by row
};

}  // namespace

base::Result<std::shared_ptr<IEncoding>> HextileEncoding::Read(const PixelFormat& pf,
                                                               const Rectangle& rect,
                                                               RfbReadHelper& r) {
  const int bpp = pf.BPP / 8;
  r.StartByteCollection();
  base::Status status;
  // Tiles that lie wholly in the read buffer are measured in place and read
  // together; one that straddles the buffer's end is read field by field.
  HextileTiles tiles(rect, bpp);
  while (!tiles.Done()) {
    auto avail = r.Peek();
    if (!avail.ok()) {
      status = avail.status();
      break;
    }
    if (size_t n = tiles.Walk(*avail)) {
      if (status = r.Skip(n); !status.ok()) break;
      continue;
    }
    const uint64_t tw = tiles.Width(), th = tiles.Height();
    auto enc = r.ReadUint8();
    if (!enc.ok()) {
      logger::Errorf("HextileEncoding.Read: error in hextile reader: %v", enc.status());
      status = enc.status();
      break;
    }
    const uint8_t e = *enc;
    if (e & kHextileRaw) {
      status = r.Skip(tw * th * bpp);
    } else {
      if (e & kHextileBackground) status = r.Skip(bpp);
      if (status.ok() && (e & kHextileForeground)) status = r.Skip(bpp);
      if (status.ok() && (e & kHextileAnySubrects)) {
        auto count = r.ReadUint8();
        status = count.ok() ? r.Skip(uint64_t{*count} * ((e & kHextileColoured) ? bpp + 2 : 2))
                            : count.status();
      }
    }
    if (!status.ok()) break;
    tiles.Next();
  }
  r.EndByteCollection(bytes);
  if (!status.ok()) return status;
  return Unowned(this);
}

size_t HextileEncoding::MeasureBuffered(const PixelFormat& pf, const Rectangle& rect,
                                        std::span<const uint8_t> buffered) const {
  // A rectangle of many tiles is left to Read, which walks the buffered
  // tiles itself: measured here first, one that does not lie wholly in the
  // buffer would be walked twice, for a saving per rectangle that is small
  // beside its tiles.
  constexpr size_t kMaxMeasuredTiles = 64;
  HextileTiles tiles(rect, pf.BPP / 8);
  if (tiles.Count() > kMaxMeasuredTiles) return 0;
  const size_t n = tiles.Walk(buffered);
  return tiles.Done() ? n : 0;
}

namespace {

// A payload of a 32-bit length and that many bytes, kept whole in `kept`.
base::Status ReadLengthPrefixed(RfbReadHelper& r, std::vector<uint8_t>& kept) {
  auto len = r.ReadUint32();
  if (!len.ok()) return len.status();
  kept.clear();
  if (!r.KeepPayloads()) return r.Skip(*len);
  auto data = r.ReadBytes(*len);
  if (!data.ok()) return data.status();
  PutU32(kept, *len);
  return StoreBytes(kept, *data);
}

}  // namespace

base::Result<std::shared_ptr<IEncoding>> ZLibEncoding::Read(const PixelFormat&, const Rectangle&,
                                                            RfbReadHelper& r) {
  if (auto s = ReadLengthPrefixed(r, bytes); !s.ok()) return s;
  return Unowned(this);
}

size_t ZLibEncoding::MeasureBuffered(const PixelFormat&, const Rectangle&,
                                     std::span<const uint8_t> buffered) const {
  if (buffered.size() < 4) return 0;
  const uint64_t len = LoadBigEndian32(buffered.data());
  return 4 + len <= buffered.size() ? static_cast<size_t>(4 + len) : 0;
}

namespace {

constexpr int TightFill = 8;
constexpr int TightJpeg = 9;
constexpr int TightPng = 10;
constexpr int TightExplicitFilter = 4;
constexpr int TightFilterCopy = 0;
constexpr int TightFilterPalette = 1;
constexpr int TightFilterGradient = 2;

// Basic compression: the filter and its pixel data. Problems are logged
// only; the caller's Read succeeds.
void handleTightFilters(uint8_t control, const PixelFormat& pf, const Rectangle& rect,
                        RfbReadHelper& r) {
  const int bpp = TightBytesPerPixel(pf);
  int filter = TightFilterCopy;
  if ((control >> 4) & TightExplicitFilter) {
    auto f = r.ReadUint8();
    if (!f.ok()) {
      logger::Errorf("error in handling tight encoding, reading filterid: %v", f.status());
      return;
    }
    filter = *f;
    logger::Debugf("handleTightFilters: read filter: %d\n", filter);
  }
  logger::Debugf("handleTightFilters: filter: %d\n", filter);
  const size_t full = size_t{rect.Width} * rect.Height * bpp;
  switch (filter) {
    case TightFilterCopy: {
      logger::Debugf("handleTightFilters: ----BASIC_FILTER: bytesPixel=%d", bpp);
      if (auto s = r.SkipTightData(full); !s.ok()) {
        logger::Errorf(
            "handleTightFilters: error in handling tight encoding, Reading BASIC_FILTER: %v", s);
      }
      return;
    }
    case TightFilterPalette: {
      auto n = r.ReadUint8();
      if (!n.ok()) {
        logger::Errorf(
            "handleTightFilters: error in handling tight encoding, reading TightFilterPalette: "
            "%v",
            n.status());
        return;
      }
      const int colors = *n + 1;
      logger::Debugf("handleTightFilters: ----PALETTE_FILTER: paletteSize=%d bytesPixel=%d\n",
                     colors, bpp);
      if (auto s = r.Skip(uint64_t{static_cast<uint32_t>(colors)} * bpp); !s.ok()) {
        logger::Errorf(
            "handleTightFilters: error in handling tight encoding, reading "
            "TightFilterPalette.paletteSize: %v",
            s);
        return;
      }
      const size_t size = colors == 2 ? size_t{(rect.Width + 7u) / 8u} * rect.Height
                                      : size_t{rect.Width} * rect.Height;
      if (auto s = r.SkipTightData(size); !s.ok()) {
        logger::Errorf("handleTightFilters: error in handling tight encoding, Reading Palette: %v",
                       s);
      }
      return;
    }
    case TightFilterGradient: {
      logger::Debugf("----GRADIENT_FILTER: bytesPixel=%d\n", bpp);
      logger::Debugf("usegrad: %d\n", filter);
      if (auto s = r.SkipTightData(full); !s.ok()) {
        logger::Errorf(
            "handleTightFilters: error in handling tight encoding, Reading GRADIENT_FILTER: %v", s);
      }
      return;
    }
    default:
      logger::Errorf("handleTightFilters: Bad tight filter id: %d", filter);
  }
}

// The length of a well-formed Tight payload (basic compression, fill or
// JPEG) at the start of `p`, or 0 when it does not lie wholly within `p` or
// needs the field-by-field read (its logging included).
size_t TightMeasure(std::span<const uint8_t> p, const PixelFormat& pf, const Rectangle& rect) {
  size_t n = 0;
  auto byte = [&](uint8_t& v) {
    if (n >= p.size()) return false;
    v = p[n++];
    return true;
  };
  auto compact_len = [&](size_t& len) {
    uint8_t b;
    if (!byte(b)) return false;
    len = b & 0x7f;
    if (b & 0x80) {
      if (!byte(b)) return false;
      len += size_t{b & 0x7fu} << 7;
      if (b & 0x80) {
        if (!byte(b)) return false;
        len += size_t{b} << 14;
      }
    }
    return true;
  };
  auto pixel_data = [&](size_t size) {
    size_t len = size;
    if (size >= TightMinToCompress && !compact_len(len)) return false;
    n += len;
    return true;
  };
  const int bpp = TightBytesPerPixel(pf);
  uint8_t c;
  if (!byte(c)) return 0;
  const int kind = c >> 4;
  if (kind == TightFill) {
    n += bpp;
  } else if (kind == TightJpeg) {
    size_t len;
    if (pf.BPP == 8 || !compact_len(len)) return 0;
    n += len;
  } else if (kind > TightJpeg) {
    return 0;
  } else {
    uint8_t filter = TightFilterCopy;
    if ((kind & TightExplicitFilter) && !byte(filter)) return 0;
    const size_t full = size_t{rect.Width} * rect.Height * bpp;
    if (filter == TightFilterCopy || filter == TightFilterGradient) {
      if (!pixel_data(full)) return 0;
    } else if (filter == TightFilterPalette) {
      uint8_t last;
      if (!byte(last)) return 0;
      const size_t colors = size_t{last} + 1;
      n += colors * bpp;
      const size_t size = colors == 2 ? size_t{(rect.Width + 7u) / 8u} * rect.Height
                                      : size_t{rect.Width} * rect.Height;
      if (!pixel_data(size)) return 0;
    } else {
      return 0;
    }
  }
  return n <= p.size() ? n : 0;
}

// Ends byte collection however the Read below ends.
class Collection {
 public:
  Collection(RfbReadHelper& r, std::vector<uint8_t>& into) : r_(r), into_(into) {
    r_.StartByteCollection();
  }
  ~Collection() { r_.EndByteCollection(into_); }

 private:
  RfbReadHelper& r_;
  std::vector<uint8_t>& into_;
};

}  // namespace

base::Result<std::shared_ptr<IEncoding>> TightEncoding::Read(const PixelFormat& pf,
                                                             const Rectangle& rect,
                                                             RfbReadHelper& r) {
  const int bpp = TightBytesPerPixel(pf);
  Collection collect(r, bytes);
  // A payload already wholly buffered is measured in place and read in one.
  auto buffered = r.Peek();
  if (!buffered.ok()) return buffered.status();
  if (size_t n = TightMeasure(*buffered, pf, rect)) {
    if (auto s = r.Skip(n); !s.ok()) return s;
    return Unowned(this);
  }
  auto control = r.ReadUint8();
  if (!control.ok()) {
    logger::Errorf("error in handling tight encoding: %v", control.status());
    return control.status();
  }
  const uint8_t c = *control;
  logger::Debugf("bytesPixel= %d, subencoding= %d", bpp, c);
  logger::Debugf("afterSHL:%d", c >> 4);
  const int kind = c >> 4;
  if (kind == TightFill) {
    logger::Debugf("reading fill size=%d\n", bpp);
    if (auto s = r.Skip(bpp); !s.ok()) {
      logger::Errorf("error in handling tight encoding: %v", s);
      return s;
    }
    return Unowned(this);
  }
  if (kind == TightJpeg) {
    // The JPEG data is opaque here whatever the viewer's pixel format (some
    // servers send it to 8-bit viewers too): its compact length is all that
    // keeps the stream in step.
    auto len = r.ReadCompactLen();
    if (!len.ok()) return len.status();
    logger::Debugf("reading jpeg, size=%d\n", *len);
    if (auto s = r.Skip(*len); !s.ok()) return s;
    return Unowned(this);
  }
  if (kind > TightJpeg) logger::Debugf("Compression control byte is incorrect!");
  handleTightFilters(c, pf, rect, r);
  return Unowned(this);
}

size_t TightEncoding::MeasureBuffered(const PixelFormat& pf, const Rectangle& rect,
                                      std::span<const uint8_t> buffered) const {
  return TightMeasure(buffered, pf, rect);
}

base::Result<std::shared_ptr<IEncoding>> TightPngEncoding::Read(const PixelFormat& pf,
                                                                const Rectangle&,
                                                                RfbReadHelper& r) {
  const int bpp = TightBytesPerPixel(pf);
  Collection collect(r, bytes);
  auto control = r.ReadUint8();
  if (!control.ok()) {
    logger::Errorf("error in handling tight encoding: %v", control.status());
    return control.status();
  }
  const uint8_t c = *control;
  logger::Debugf("bytesPixel= %d, subencoding= %d", bpp, c);
  logger::Debugf("afterSHL:%d", c >> 4);
  const int kind = c >> 4;
  if (kind == TightJpeg || kind == TightPng) {
    // JPEG and PNG images: a compact length and that many bytes.
    auto len = r.ReadCompactLen();
    if (!len.ok()) return len.status();
    if (auto s = r.Skip(*len); !s.ok()) return s;
    return Unowned(this);
  }
  if (kind != TightFill) {
    return base::Status::Error(logger::Sprintf("unknown tight compression %d", kind));
  }
  if (auto s = r.Skip(bpp); !s.ok()) return s;
  return Unowned(this);
}

base::Result<std::shared_ptr<IEncoding>> CursorPseudoEncoding::Read(const PixelFormat& pf,
                                                                    const Rectangle& rect,
                                                                    RfbReadHelper& r) {
  if (uint64_t{rect.Width} * rect.Height != 0) {
    if (auto s = r.Skip(uint64_t{rect.Width} * rect.Height * (pf.BPP / 8)); !s.ok()) return s;
    if (auto s = r.Skip(uint64_t{(rect.Width + 7u) / 8u} * rect.Height); !s.ok()) return s;
  }
  return Unowned(this);
}

base::Result<size_t> CursorPseudoEncoding::WriteTo(ByteWriter&) { return size_t{0}; }

base::Result<std::shared_ptr<IEncoding>> LedStatePseudoEncoding::Read(const PixelFormat&,
                                                                      const Rectangle&,
                                                                      RfbReadHelper& r) {
  // Servers send the state byte with a rectangle of zero area, so the byte
  // is read whatever the rectangle's size.
  auto b = r.ReadUint8();
  if (!b.ok()) {
    logger::Error("error while reading led state: ", b.status());
    return b.status();
  }
  LedState = *b;
  return Unowned(this);
}

base::Result<size_t> LedStatePseudoEncoding::WriteTo(ByteWriter& w) {
  const uint8_t b[1] = {LedState};
  return WriteCounted(w, b);
}

base::Result<std::shared_ptr<IEncoding>> ExtendedDesktopSizePseudoEncoding::Read(const PixelFormat&,
                                                                                 const Rectangle&,
                                                                                 RfbReadHelper& r) {
  Collection collect(r, bytes);
  auto screens = r.ReadUint8();
  if (!screens.ok()) return screens.status();
  if (auto s = r.Skip(3 + uint64_t{*screens} * 16); !s.ok()) return s;
  return Unowned(this);
}

base::Result<std::shared_ptr<IEncoding>> DesktopNamePseudoEncoding::Read(const PixelFormat&,
                                                                         const Rectangle&,
                                                                         RfbReadHelper& r) {
  if (auto s = ReadLengthPrefixed(r, bytes); !s.ok()) return s;
  return Unowned(this);
}

base::Result<std::shared_ptr<IEncoding>> PseudoEncoding::Read(const PixelFormat&, const Rectangle&,
                                                              RfbReadHelper&) {
  return Unowned(this);
}

base::Result<size_t> PseudoEncoding::WriteTo(ByteWriter&) { return size_t{0}; }

EncodingList NewDefaultEncodings() {
  return {std::make_shared<RawEncoding>(),          std::make_shared<TightEncoding>(),
          std::make_shared<CursorPseudoEncoding>(), std::make_shared<LedStatePseudoEncoding>(),
          std::make_shared<TightPngEncoding>(),     std::make_shared<RREEncoding>(),
          std::make_shared<ZLibEncoding>(),         std::make_shared<ZRLEEncoding>(),
          std::make_shared<CopyRectEncoding>(),     std::make_shared<CoRREEncoding>(),
          std::make_shared<HextileEncoding>()};
}

}  // namespace glimra
