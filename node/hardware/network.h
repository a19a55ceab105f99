// Address discovery: the node machine's private IPv4 addresses for the
// registration record.
//
// Stateless functions over getifaddrs(); safe from any thread. Every IPv4
// address of a valid interface is written to the log as it is met.
#ifndef VELTO_NODE_HARDWARE_NETWORK_H_
#define VELTO_NODE_HARDWARE_NETWORK_H_

#include <chrono>
#include <string>
#include <vector>

#include "lib/base/status.h"

namespace node {

// True when interface flags say the interface is up and not a loopback.
bool ValidInterface(unsigned int flags);

// True for 192.168.x.x, 172.x.x.x (any second byte) and 10.x.x.x.
bool QualifyingIPv4(const unsigned char addr[4]);

// The qualifying addresses as "a.b.c.d/prefix", interfaces in index order
// and addresses in the order the system lists them.
base::Result<std::vector<std::string>> GetIPAddr();

// GetIPAddr() joined by ",", retrying every `retry` while the list is empty.
base::Result<std::string> WaitGetIPAddr(std::chrono::milliseconds retry = std::chrono::seconds(2));

}  // namespace node

#endif  // VELTO_NODE_HARDWARE_NETWORK_H_
