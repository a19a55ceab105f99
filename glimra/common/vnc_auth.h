// VNC authentication: the DES response to a 16-byte challenge, shared by
// the client side (answering the target) and the viewer side (checking a
// viewer). Stateless; safe from any thread.
#ifndef VELTO_GLIMRA_COMMON_VNC_AUTH_H_
#define VELTO_GLIMRA_COMMON_VNC_AUTH_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/base/status.h"

namespace glimra {

inline constexpr size_t kVncChallengeSize = 16;

// The 8-byte key: the password's first 8 bytes, zero-padded, each byte's
// bit order mirrored.
std::array<uint8_t, 8> VncDesKey(std::string_view password);

// Each 8-byte half of the challenge encrypted on its own (DES, ECB).
std::array<uint8_t, kVncChallengeSize> VncAuthResponse(
    std::string_view password, std::span<const uint8_t, kVncChallengeSize> challenge);

// A fresh challenge from the system's secure random source.
base::Result<std::array<uint8_t, kVncChallengeSize>> NewVncChallenge();

// Compares in time independent of where the bytes differ.
bool VncResponseMatches(std::span<const uint8_t, kVncChallengeSize> expected,
                        std::span<const uint8_t, kVncChallengeSize> got);

}  // namespace glimra

#endif  // VELTO_GLIMRA_COMMON_VNC_AUTH_H_
