// The security types the server side offers viewers: None, and VNC
// authentication against one password.
//
// Handlers are immutable after construction and shared by every connection
// of a listener; Auth runs on the authenticating viewer's task.
#ifndef VELTO_GLIMRA_SERVER_SECURITY_H_
#define VELTO_GLIMRA_SERVER_SECURITY_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "glimra/server/server_config.h"

namespace glimra {

// Security type 1: nothing is exchanged.
class ServerAuthNone : public SecurityHandler {
 public:
  base::Status Auth(ServerConn& c) override;
  uint32_t SubType() const override { return 0; }
  SecurityType Type() const override { return SecTypeNone; }
};

// Security type 2: a random 16-byte challenge that the viewer must return
// DES-encrypted with the password. A wrong answer gets the failing
// SecurityResult before Auth fails, with its reason for viewers of 3.8 and
// later only (the older forms carry none).
class ServerAuthVNC : public SecurityHandler {
 public:
  explicit ServerAuthVNC(std::string pass) : Pass(std::move(pass)) {}
  base::Status Auth(ServerConn& c) override;
  uint32_t SubType() const override { return 0; }
  SecurityType Type() const override { return SecTypeVNC; }

  // Never logged.
  const std::string Pass;
};

// The 30 bytes sent to a 3.8 viewer whose response was wrong (older viewers
// get the first 4).
inline constexpr size_t kAuthFailureSize = 30;
// A view of a named array, as in fbs_format.h: its begin and end are then
// never two copies of the text.
inline constexpr char kAuthFailureReasonText[] = "Authentication Failure";
inline constexpr std::string_view kAuthFailureReason{kAuthFailureReasonText,
                                                     sizeof kAuthFailureReasonText - 1};

// The DES key of a password: its first 8 bytes, zero-padded, each with its
// bit order reversed.
std::array<uint8_t, 8> fixDesKey(std::string_view password);
// `b` with bit 0 moved to bit 7, bit 1 to bit 6, and so on.
uint8_t fixDesKeyByte(uint8_t b);

}  // namespace glimra

#endif  // VELTO_GLIMRA_SERVER_SECURITY_H_
