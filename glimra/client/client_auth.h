// Security methods the client side offers a target server.
// Stateless apart from the password; safe to share between connections.
#ifndef VELTO_GLIMRA_CLIENT_CLIENT_AUTH_H_
#define VELTO_GLIMRA_CLIENT_CLIENT_AUTH_H_

#include <cstdint>
#include <string>

#include "glimra/common/stream.h"
#include "lib/base/status.h"

namespace glimra {

class ClientAuth {
 public:
  virtual ~ClientAuth() = default;
  virtual uint8_t SecurityType() const = 0;
  virtual base::Status Handshake(Stream& stream) = 0;
};

// Type 1: nothing is exchanged.
class ClientAuthNone : public ClientAuth {
 public:
  uint8_t SecurityType() const override { return 1; }
  base::Status Handshake(Stream& stream) override;
};

// Type 2: the DES response to the server's 16-byte challenge.
class PasswordAuth : public ClientAuth {
 public:
  PasswordAuth() = default;
  explicit PasswordAuth(std::string password) : Password(std::move(password)) {}
  uint8_t SecurityType() const override { return 2; }
  base::Status Handshake(Stream& stream) override;
  std::string Password;
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_CLIENT_CLIENT_AUTH_H_
