// The rectangle encodings the proxy can follow. Each object reads exactly
// the payload bytes of one rectangle through the publishing reader (so the
// stream stays in step and every byte is relayed and recorded), decodes and
// inflates nothing, and keeps what WriteTo needs to write the payload again
// (over a reader that does not keep payloads, the payload bytes are skipped
// and WriteTo writes none of them).
//
// Objects are made once per target connection and used only by its reading
// thread; each Read overwrites what the previous one kept. Raw alone hands
// out a fresh object per rectangle, and only while it keeps payloads.
// Those that measure a payload in place (MeasureBuffered) let a reader that
// keeps nothing take a buffered rectangle without a Read.
#ifndef VELTO_GLIMRA_ENCODINGS_ENCODINGS_H_
#define VELTO_GLIMRA_ENCODINGS_ENCODINGS_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "glimra/common/interfaces.h"
#include "glimra/common/rfb_read_helper.h"

namespace glimra {

// Appends to `buffer`; logs "Error in encoding while saving bytes: " and
// the error, and returns it, when the kept payload would grow too large.
base::Status StoreBytes(std::vector<uint8_t>& buffer, std::span<const uint8_t> bytes);

class RawEncoding : public IEncoding {
 public:
  base::Result<std::shared_ptr<IEncoding>> Read(const PixelFormat& pf, const Rectangle& rect,
                                                RfbReadHelper& r) override;
  EncodingType Type() const override { return EncRaw; }
  size_t MeasureBuffered(const PixelFormat& pf, const Rectangle& rect,
                         std::span<const uint8_t> buffered) const override;
  base::Result<size_t> WriteTo(ByteWriter& w) override;
  std::vector<uint8_t> bytes;
};

class CopyRectEncoding : public IEncoding {
 public:
  base::Result<std::shared_ptr<IEncoding>> Read(const PixelFormat& pf, const Rectangle& rect,
                                                RfbReadHelper& r) override;
  EncodingType Type() const override { return EncCopyRect; }
  base::Result<size_t> WriteTo(ByteWriter& w) override;
  uint16_t copyRectSrcX = 0;
  uint16_t copyRectSrcY = 0;
};

// RRE and CoRRE differ only in the size of a sub-rectangle's geometry.
class RREEncoding : public IEncoding {
 public:
  base::Result<std::shared_ptr<IEncoding>> Read(const PixelFormat& pf, const Rectangle& rect,
                                                RfbReadHelper& r) override;
  EncodingType Type() const override { return EncRRE; }
  base::Result<size_t> WriteTo(ByteWriter& w) override;
  uint32_t numSubRects = 0;
  std::vector<uint8_t> backgroundColor;
  std::vector<uint8_t> subRectData;

 protected:
  // Bytes of x, y, width and height of one sub-rectangle.
  virtual int GeometrySize() const { return 8; }
};

class CoRREEncoding : public RREEncoding {
 public:
  EncodingType Type() const override { return EncCoRRE; }

 protected:
  int GeometrySize() const override { return 4; }
};

// Encodings that keep their whole payload as one byte sequence.
class BytesEncoding : public IEncoding {
 public:
  base::Result<size_t> WriteTo(ByteWriter& w) override;
  std::vector<uint8_t> bytes;
};

class HextileEncoding : public BytesEncoding {
 public:
  base::Result<std::shared_ptr<IEncoding>> Read(const PixelFormat& pf, const Rectangle& rect,
                                                RfbReadHelper& r) override;
  EncodingType Type() const override { return EncHextile; }
  size_t MeasureBuffered(const PixelFormat& pf, const Rectangle& rect,
                         std::span<const uint8_t> buffered) const override;
};

// A 32-bit length and that many bytes: Zlib and ZRLE.
class ZLibEncoding : public BytesEncoding {
 public:
  base::Result<std::shared_ptr<IEncoding>> Read(const PixelFormat& pf, const Rectangle& rect,
                                                RfbReadHelper& r) override;
  EncodingType Type() const override { return EncZlib; }
  size_t MeasureBuffered(const PixelFormat& pf, const Rectangle& rect,
                         std::span<const uint8_t> buffered) const override;
};

class ZRLEEncoding : public ZLibEncoding {
 public:
  EncodingType Type() const override { return EncZRLE; }
};

class TightEncoding : public BytesEncoding {
 public:
  base::Result<std::shared_ptr<IEncoding>> Read(const PixelFormat& pf, const Rectangle& rect,
                                                RfbReadHelper& r) override;
  EncodingType Type() const override { return EncTight; }
  size_t MeasureBuffered(const PixelFormat& pf, const Rectangle& rect,
                         std::span<const uint8_t> buffered) const override;
};

class TightPngEncoding : public BytesEncoding {
 public:
  base::Result<std::shared_ptr<IEncoding>> Read(const PixelFormat& pf, const Rectangle& rect,
                                                RfbReadHelper& r) override;
  EncodingType Type() const override { return EncTightPng; }
};

// The cursor shape: pixels and bit mask are read and relayed, not kept.
class CursorPseudoEncoding : public IEncoding {
 public:
  base::Result<std::shared_ptr<IEncoding>> Read(const PixelFormat& pf, const Rectangle& rect,
                                                RfbReadHelper& r) override;
  EncodingType Type() const override { return EncCursorPseudo; }
  base::Result<size_t> WriteTo(ByteWriter& w) override;
};

// One byte of lock-key state, sent with a rectangle of zero area.
class LedStatePseudoEncoding : public IEncoding {
 public:
  base::Result<std::shared_ptr<IEncoding>> Read(const PixelFormat& pf, const Rectangle& rect,
                                                RfbReadHelper& r) override;
  EncodingType Type() const override { return EncLedStatePseudo; }
  base::Result<size_t> WriteTo(ByteWriter& w) override;
  uint8_t LedState = 0;
};

// Screen layout: a screen count, 3 padding bytes, 16 bytes per screen.
class ExtendedDesktopSizePseudoEncoding : public BytesEncoding {
 public:
  base::Result<std::shared_ptr<IEncoding>> Read(const PixelFormat& pf, const Rectangle& rect,
                                                RfbReadHelper& r) override;
  EncodingType Type() const override { return EncExtendedDesktopSizePseudo; }
};

// A new desktop name: a 32-bit length and the name's bytes.
class DesktopNamePseudoEncoding : public BytesEncoding {
 public:
  base::Result<std::shared_ptr<IEncoding>> Read(const PixelFormat& pf, const Rectangle& rect,
                                                RfbReadHelper& r) override;
  EncodingType Type() const override { return EncDesktopNamePseudo; }
};

// Any pseudo-rectangle without a payload.
class PseudoEncoding : public IEncoding {
 public:
  explicit PseudoEncoding(EncodingType typ) : Typ(typ) {}
  base::Result<std::shared_ptr<IEncoding>> Read(const PixelFormat& pf, const Rectangle& rect,
                                                RfbReadHelper& r) override;
  EncodingType Type() const override { return Typ; }
  base::Result<size_t> WriteTo(ByteWriter& w) override;
  EncodingType Typ;
};

// The eleven encodings a target connection registers, in this order: Raw,
// Tight, cursor, LED state, TightPNG, RRE, Zlib, ZRLE, CopyRect, CoRRE,
// Hextile.
EncodingList NewDefaultEncodings();

}  // namespace glimra

#endif  // VELTO_GLIMRA_ENCODINGS_ENCODINGS_H_
