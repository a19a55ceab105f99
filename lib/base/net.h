// Dialing and listening on TCP, as error values.
//
// Addresses are "host:port" (lib/base/host_port.h). Errors read like
// "dial tcp HOST:PORT: connect: Connection refused" and
// "listen tcp HOST:PORT: bind: Address already in use", with the code of
// the failed call. Every socket is close-on-exec. Stateless; safe from any
// thread.
#ifndef VELTO_LIB_BASE_NET_H_
#define VELTO_LIB_BASE_NET_H_

#include <string>

#include "lib/base/status.h"
#include "lib/base/unique_fd.h"

namespace base {

// A connected socket to the first address of `address` that accepts; an
// empty host is this machine.
Result<UniqueFd> DialTcp(const std::string& address);

// A listening socket (SO_REUSEADDR, backlog SOMAXCONN). An empty host is
// every interface, IPv4 and IPv6 on one socket where the machine has IPv6;
// an empty port or 0 picks a free one.
Result<UniqueFd> ListenTcp(const std::string& address);

// The port a socket is bound to, 0 when it cannot be told.
int LocalPort(int fd);

}  // namespace base

#endif  // VELTO_LIB_BASE_NET_H_
