#include "glimra/server/security.h"

#include "glimra/common/vnc_auth.h"
#include "glimra/logger/logger.h"
#include "glimra/server/server_conn.h"

namespace glimra {

base::Status ServerAuthNone::Auth(ServerConn&) { return base::Status::Ok(); }

base::Status ServerAuthVNC::Auth(ServerConn& c) {
  auto challenge = NewVncChallenge();
  if (!challenge.ok()) {
    logger::DiagPrintf("Error generating challenge: %s", challenge.status());
    return base::Status::Error("Error generating challenge: " + challenge.status().message());
  }
  if (auto s = c.Write(*challenge); !s.ok()) {
    logger::DiagPrintf("Error sending challenge to client: %s", s);
    return base::Status::Error("Error sending challenge to client:" + s.message());
  }
  std::array<uint8_t, kVncChallengeSize> response;
  if (auto s = ReadFull(c, response); !s.ok()) {
    logger::DiagPrintf("The authentication result was not read: %s", s);
    return base::Status::Error("The authentication result was not read" + s.message());
  }
  // A key schedule cannot fail for an 8-byte key, so there is no cipher
  // error to report here.
  auto expected = VncAuthResponse(Pass, *challenge);
  if (VncResponseMatches(expected, response)) return base::Status::Ok();

  std::array<uint8_t, kAuthFailureSize> fail{};
  SetUint32(fail, 0, 1);
  SetUint32(fail, 4, static_cast<uint32_t>(kAuthFailureReason.size()));
  std::copy(kAuthFailureReason.begin(), kAuthFailureReason.end(), fail.begin() + 8);
  // Viewers before 3.8 read the failing SecurityResult alone; a reason
  // would reach them as the start of the next message.
  std::span<const uint8_t> out(fail);
  if (c.ViewerMinor() < kMinorSecurityResultAlways) out = out.first(4);
  // The viewer may already be gone; the failure is what matters.
  c.Write(out).IgnoreError();
  return base::Status::Error("Authentication failed");
}

std::array<uint8_t, 8> fixDesKey(std::string_view password) { return VncDesKey(password); }

uint8_t fixDesKeyByte(uint8_t b) {
  return VncDesKey(std::string_view(reinterpret_cast<const char*>(&b), 1))[0];
}

}  // namespace glimra
