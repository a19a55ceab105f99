#include "glimra/common/vnc_auth.h"

#include <nettle/des.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace glimra {
namespace {

uint8_t MirrorBits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & (1 << i)) r |= static_cast<uint8_t>(1 << (7 - i));
  }
  return r;
}

}  // namespace

std::array<uint8_t, 8> VncDesKey(std::string_view password) {
  std::array<uint8_t, 8> key{};
  for (size_t i = 0; i < key.size() && i < password.size(); ++i) {
    key[i] = MirrorBits(static_cast<uint8_t>(password[i]));
  }
  return key;
}

std::array<uint8_t, kVncChallengeSize> VncAuthResponse(
    std::string_view password, std::span<const uint8_t, kVncChallengeSize> challenge) {
  std::array<uint8_t, 8> key = VncDesKey(password);
  des_ctx ctx;
  // The parity bits of a VNC key are arbitrary; a weak-key result is
  // irrelevant here, the schedule is set either way.
  (void)des_set_key(&ctx, key.data());
  std::array<uint8_t, kVncChallengeSize> out;
  des_encrypt(&ctx, 8, out.data(), challenge.data());
  des_encrypt(&ctx, 8, out.data() + 8, challenge.data() + 8);
  std::memset(&ctx, 0, sizeof ctx);
  return out;
}

base::Result<std::array<uint8_t, kVncChallengeSize>> NewVncChallenge() {
  std::array<uint8_t, kVncChallengeSize> c;
  size_t got = 0;
  while (got < c.size()) {
    ssize_t n = getrandom(c.data() + got, c.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Status::FromErrno("getrandom", errno);
    }
    got += static_cast<size_t>(n);
  }
  return c;
}

bool VncResponseMatches(std::span<const uint8_t, kVncChallengeSize> expected,
                        std::span<const uint8_t, kVncChallengeSize> got) {
  uint8_t diff = 0;
  for (size_t i = 0; i < kVncChallengeSize; ++i) diff |= expected[i] ^ got[i];
  return diff == 0;
}

}  // namespace glimra
