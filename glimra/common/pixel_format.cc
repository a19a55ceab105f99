#include "glimra/common/pixel_format.h"

#include "glimra/common/interfaces.h"
#include "glimra/logger/logger.h"

namespace glimra {

std::array<uint8_t, PixelFormat::kWireSize> PixelFormat::Wire() const {
  std::array<uint8_t, kWireSize> w{};
  w[0] = BPP;
  w[1] = Depth;
  w[2] = BigEndian == 1 ? 1 : 0;
  w[3] = TrueColor == 1 ? 1 : 0;
  if (TrueColor == 1) {
    w[4] = RedMax >> 8;
    w[5] = RedMax & 0xff;
    w[6] = GreenMax >> 8;
    w[7] = GreenMax & 0xff;
    w[8] = BlueMax >> 8;
    w[9] = BlueMax & 0xff;
    w[10] = RedShift;
    w[11] = GreenShift;
    w[12] = BlueShift;
  }
  return w;
}

base::Status PixelFormat::WriteTo(ByteWriter& w) const {
  auto wire = Wire();
  return w.Write(wire);
}

void PixelFormat::ParseInto(std::span<const uint8_t, kWireSize> b) {
  BPP = b[0];
  Depth = b[1];
  if (b[2] != 0) BigEndian = 1;
  if (b[3] != 0) {
    TrueColor = 1;
    RedMax = static_cast<uint16_t>(b[4] << 8 | b[5]);
    GreenMax = static_cast<uint16_t>(b[6] << 8 | b[7]);
    BlueMax = static_cast<uint16_t>(b[8] << 8 | b[9]);
    RedShift = b[10];
    GreenShift = b[11];
    BlueShift = b[12];
  }
}

base::Status PixelFormat::ReadFrom(ByteReader& r) {
  std::array<uint8_t, kWireSize> b;
  if (auto s = ReadFull(r, b); !s.ok()) return s;
  ParseInto(b);
  return base::Status::Ok();
}

std::string PixelFormat::String() const {
  return logger::Sprintf(
      "{BPP:%d Depth:%d BigEndian:%d TrueColor:%d RedMax:%d GreenMax:%d BlueMax:%d "
      "RedShift:%d GreenShift:%d BlueShift:%d}",
      BPP, Depth, BigEndian, TrueColor, RedMax, GreenMax, BlueMax, RedShift, GreenShift, BlueShift);
}

PixelFormat NewPixelFormat(int bpp) {
  PixelFormat pf;
  pf.BPP = static_cast<uint8_t>(bpp);
  pf.RedMax = pf.GreenMax = pf.BlueMax = 255;
  pf.BigEndian = 0;
  switch (bpp) {
    case 8:
      pf.Depth = 8;
      pf.TrueColor = 0;
      break;
    case 16:
      pf.Depth = 16;
      pf.TrueColor = 1;
      pf.GreenShift = 4;
      pf.BlueShift = 8;
      break;
    case 32:
      pf.Depth = 24;
      pf.TrueColor = 1;
      pf.RedShift = 16;
      pf.GreenShift = 8;
      break;
    default:
      pf.TrueColor = 1;
      break;
  }
  return pf;
}

int TightBytesPerPixel(const PixelFormat& pf) {
  if (pf.Depth == 24 && pf.BPP == 32) return 3;
  return pf.BPP / 8;
}

std::optional<PixelFormat> RequestedPixelFormat(const ClientMessage& m) {
  if (m.Type() != SetPixelFormatMsgType) return std::nullopt;
  VectorWriter w;
  if (!m.Write(w).ok() || w.bytes.size() < 4 + PixelFormat::kWireSize) return std::nullopt;
  // Every field as the viewer sent it.
  const uint8_t* p = w.bytes.data() + 4;
  PixelFormat pf;
  pf.BPP = p[0];
  pf.Depth = p[1];
  pf.BigEndian = p[2];
  pf.TrueColor = p[3];
  pf.RedMax = static_cast<uint16_t>(p[4] << 8 | p[5]);
  pf.GreenMax = static_cast<uint16_t>(p[6] << 8 | p[7]);
  pf.BlueMax = static_cast<uint16_t>(p[8] << 8 | p[9]);
  pf.RedShift = p[10];
  pf.GreenShift = p[11];
  pf.BlueShift = p[12];
  return pf;
}

}  // namespace glimra
