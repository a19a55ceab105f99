// PixelFormat: the RFB pixel format record and its 16-byte wire form.
//
// A plain value type.
#ifndef VELTO_GLIMRA_COMMON_PIXEL_FORMAT_H_
#define VELTO_GLIMRA_COMMON_PIXEL_FORMAT_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "glimra/common/stream.h"
#include "lib/base/status.h"

namespace glimra {

struct PixelFormat {
  uint8_t BPP = 0;
  uint8_t Depth = 0;
  uint8_t BigEndian = 0;
  uint8_t TrueColor = 0;
  uint16_t RedMax = 0;
  uint16_t GreenMax = 0;
  uint16_t BlueMax = 0;
  uint8_t RedShift = 0;
  uint8_t GreenShift = 0;
  uint8_t BlueShift = 0;

  static constexpr size_t kWireSize = 16;

  // The wire form: flags written as exactly 0 or 1; maxima and shifts only
  // when TrueColor is 1, zeros otherwise.
  std::array<uint8_t, kWireSize> Wire() const;
  // Writes Wire() in one write.
  base::Status WriteTo(ByteWriter& w) const;
  // Applies a received wire form: non-zero flags set 1; a zero flag leaves
  // the field (and, for true colour, the maxima and shifts) as they were.
  void ParseInto(std::span<const uint8_t, kWireSize> wire);
  // Reads 16 bytes from `r` and applies them as ParseInto does.
  base::Status ReadFrom(ByteReader& r);

  std::string String() const;
  bool operator==(const PixelFormat&) const = default;
};

// A default format for 8, 16 or 32 bits per pixel (maxima 255).
PixelFormat NewPixelFormat(int bpp);

// Bytes per pixel of the Tight pixel rule: 3 for a 32-bit format of depth 24,
// otherwise BPP / 8.
int TightBytesPerPixel(const PixelFormat& pf);

}  // namespace glimra

#endif  // VELTO_GLIMRA_COMMON_PIXEL_FORMAT_H_
