#include "node/hardware/network.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <thread>

#include "lib/log.h"

namespace node {
namespace {

// Number of leading one bits of a network mask.
int PrefixLength(const unsigned char* mask, size_t len) {
  int ones = 0;
  for (size_t i = 0; i < len; ++i) ones += std::popcount(static_cast<unsigned>(mask[i]));
  return ones;
}

struct IfAddrsDeleter {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
struct NameIndexDeleter {
  void operator()(struct if_nameindex* p) const { if_freenameindex(p); }
};

// The IPv4 address and prefix length of an entry, when it has one: a plain
// IPv4 address, or an IPv4-mapped IPv6 address reduced to its last 4 bytes.
bool EntryIPv4(const ifaddrs& e, unsigned char out[4], int* prefix) {
  if (e.ifa_addr == nullptr || e.ifa_netmask == nullptr) return false;
  if (e.ifa_addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(e.ifa_addr);
    const auto* m = reinterpret_cast<const sockaddr_in*>(e.ifa_netmask);
    std::memcpy(out, &a->sin_addr, 4);
    *prefix = PrefixLength(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4);
    return true;
  }
  if (e.ifa_addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(e.ifa_addr);
    const auto* m = reinterpret_cast<const sockaddr_in6*>(e.ifa_netmask);
    const unsigned char* b = a->sin6_addr.s6_addr;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) != 0) return false;
    std::memcpy(out, b + 12, 4);
    int ones = PrefixLength(m->sin6_addr.s6_addr, 16);
    *prefix = ones >= 96 ? ones - 96 : ones;
    return true;
  }
  return false;
}

// IPv4 entries carry the address label, which is the interface name or the
// name followed by ":" and an alias.
bool SameInterface(const char* entry_name, const char* if_name) {
  size_t n = std::strlen(if_name);
  return std::strncmp(entry_name, if_name, n) == 0 &&
         (entry_name[n] == '\0' || entry_name[n] == ':');
}

}  // namespace

bool ValidInterface(unsigned int flags) {
  return (flags & IFF_UP) != 0 && (flags & IFF_LOOPBACK) == 0;
}

bool QualifyingIPv4(const unsigned char a[4]) {
  return (a[0] == 192 && a[1] == 168) || a[0] == 172 || a[0] == 10;
}

base::Result<std::vector<std::string>> GetIPAddr() {
  std::unique_ptr<struct if_nameindex, NameIndexDeleter> names(if_nameindex());
  if (!names) return base::Status::FromErrno("if_nameindex", errno);
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return base::Status::FromErrno("getifaddrs", errno);
  std::unique_ptr<ifaddrs, IfAddrsDeleter> all(raw);

  std::vector<std::string> found;
  for (const struct if_nameindex* n = names.get(); n->if_name != nullptr; ++n) {
    // Flags of the interface are on each of its entries; the first one counts.
    bool known = false;
    unsigned int flags = 0;
    for (const ifaddrs* e = all.get(); e != nullptr; e = e->ifa_next) {
      if (SameInterface(e->ifa_name, n->if_name)) {
        flags = e->ifa_flags;
        known = true;
        break;
      }
    }
    if (!known || !ValidInterface(flags)) continue;
    for (const ifaddrs* e = all.get(); e != nullptr; e = e->ifa_next) {
      if (!SameInterface(e->ifa_name, n->if_name)) continue;
      unsigned char ip[4];
      int prefix = 0;
      if (!EntryIPv4(*e, ip, &prefix)) continue;
      std::string dotted = fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
      lib::LogWrite(dotted);
      if (QualifyingIPv4(ip)) found.push_back(fmt::format("{}/{}", dotted, prefix));
    }
  }
  return found;
}

base::Result<std::string> WaitGetIPAddr(std::chrono::milliseconds retry) {
  for (;;) {
    auto list = GetIPAddr();
    if (!list.ok()) return list.status();
    if (!list->empty()) return fmt::format("{}", fmt::join(*list, ","));
    lib::LogWrite("IP адреса нет, новая попытка поиска ip");
    std::this_thread::sleep_for(retry);
  }
}

}  // namespace node
