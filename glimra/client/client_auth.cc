#include "glimra/client/client_auth.h"

#include <array>

#include "glimra/common/vnc_auth.h"

namespace glimra {

base::Status ClientAuthNone::Handshake(Stream&) { return base::Status::Ok(); }

base::Status PasswordAuth::Handshake(Stream& stream) {
  std::array<uint8_t, kVncChallengeSize> challenge;
  if (auto s = ReadFull(stream, challenge); !s.ok()) return s;
  auto response = VncAuthResponse(Password, challenge);
  return stream.Write(response);
}

}  // namespace glimra
