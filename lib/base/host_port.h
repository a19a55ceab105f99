// "host:port" addresses split and joined.
//
// IPv6 hosts stand in brackets ("[::1]:80"); an unbracketed host with a
// colon is refused rather than guessed at. Pure functions; safe from any
// thread.
#ifndef VELTO_LIB_BASE_HOST_PORT_H_
#define VELTO_LIB_BASE_HOST_PORT_H_

#include <string>
#include <string_view>

#include "lib/base/status.h"

namespace base {

struct HostPort {
  std::string host;  // brackets removed; empty for "all interfaces"
  std::string port;  // as written; may be empty (":")
};

// Splits at the last colon. Errors (code kInvalid): "address TEXT: missing
// port in address", "address TEXT: too many colons in address".
Result<HostPort> SplitHostPort(std::string_view text);

// "host:port", with brackets around a host that has a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);

}  // namespace base

#endif  // VELTO_LIB_BASE_HOST_PORT_H_
