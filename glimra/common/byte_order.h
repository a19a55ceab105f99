// Big-endian loads of the wire's 16- and 32-bit fields from bytes in
// memory. Header-only, no state.
#ifndef VELTO_GLIMRA_COMMON_BYTE_ORDER_H_
#define VELTO_GLIMRA_COMMON_BYTE_ORDER_H_

#include <cstdint>

namespace glimra {

inline uint16_t LoadBigEndian16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t LoadBigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace glimra

#endif  // VELTO_GLIMRA_COMMON_BYTE_ORDER_H_
