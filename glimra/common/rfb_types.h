// Plain RFB records shared by both sides of the proxy: Rectangle, Color,
// ColorMap and the parsed ServerInit. Value types; no locking.
#ifndef VELTO_GLIMRA_COMMON_RFB_TYPES_H_
#define VELTO_GLIMRA_COMMON_RFB_TYPES_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "glimra/common/pixel_format.h"

namespace glimra {

class IEncoding;

struct Rectangle {
  uint16_t X = 0, Y = 0, Width = 0, Height = 0;
  // The object that read this rectangle's payload. Raw keeping payloads
  // hands out a fresh object per rectangle; otherwise this is the
  // registered object, not owned here (the update that holds the rectangle
  // keeps it alive), and it holds the payload of the last rectangle it read.
  std::shared_ptr<IEncoding> Enc;
  // "(x,y) (width: w, height: h), Enc= n"
  std::string String() const;
};

struct Color;
using ColorMap = std::array<Color, 256>;

struct Color {
  const PixelFormat* pf = nullptr;
  ColorMap* cm = nullptr;
  uint32_t cmIndex = 0;
  uint16_t R = 0, G = 0, B = 0;
  // "{R G B}"
  std::string String() const;
};

struct ServerInit {
  uint16_t FBWidth = 0;
  uint16_t FBHeight = 0;
  ::glimra::PixelFormat PixelFormat;
  uint32_t NameLength = 0;
  std::vector<uint8_t> NameText;
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_COMMON_RFB_TYPES_H_
