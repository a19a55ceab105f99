// Wire constants and block framing of FBS 1.0 recording files.
//
// A file is the 12-byte version text followed by blocks: a 32-bit length N,
// N data bytes, zero padding to a multiple of 4 and a 32-bit timestamp in
// milliseconds since the recording began (all big-endian). The blocks' data,
// joined, is the byte stream a version 3.3 viewer without authentication
// would have received. Pure functions and constants; safe from any thread.
#ifndef VELTO_GLIMRA_RECORDER_FBS_FORMAT_H_
#define VELTO_GLIMRA_RECORDER_FBS_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace glimra {

// Views of named arrays, not of string literals: an inline view of a
// literal may have its begin folded to one copy of the text and its end to
// another (clang does so under the address sanitizer), and a copy between
// the two then runs wild. A named array is one object in every file.
inline constexpr char kFbsFileVersionText[] = "FBS 001.000\n";
inline constexpr char kFbsRfbVersionText[] = "RFB 003.003\n";
inline constexpr std::string_view kFbsFileVersion{kFbsFileVersionText,
                                                  sizeof kFbsFileVersionText - 1};
inline constexpr std::string_view kFbsRfbVersion{kFbsRfbVersionText, sizeof kFbsRfbVersionText - 1};

// The security type a recording's stream carries: always None (1), as if
// the viewer had needed no authentication.
inline constexpr int32_t kFbsSecTypeNone = 1;

// A block never holds more than kFbsMaxWriteSize - 4 data bytes, unless one
// piece of data larger than that arrives at an empty buffer.
inline constexpr size_t kFbsMaxWriteSize = 65535;
inline constexpr size_t kFbsMaxBlockData = kFbsMaxWriteSize - 4;

// Data plus padding of a block with `n` data bytes.
inline constexpr uint32_t FbsPaddedLength(uint32_t n) { return (n + 3) & 0x7FFFFFFCu; }

inline void AppendBigEndian32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

inline uint32_t LoadBigEndian32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

inline uint16_t LoadBigEndian16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

// One whole block: length, data, padding, timestamp.
inline std::string EncodeFbsBlock(std::string_view data, uint32_t timestamp) {
  std::string out;
  const auto n = static_cast<uint32_t>(data.size());
  out.reserve(FbsPaddedLength(n) + 8);
  AppendBigEndian32(out, n);
  out.append(data);
  out.append(FbsPaddedLength(n) - n, '\0');
  AppendBigEndian32(out, timestamp);
  return out;
}

}  // namespace glimra

#endif  // VELTO_GLIMRA_RECORDER_FBS_FORMAT_H_
