#include "lib/base/net.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "lib/base/host_port.h"
#include "lib/base/syscall.h"

namespace base {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Resolves `hp` for a stream socket; `what` ("dial tcp X: ") prefixes errors.
Result<AddrInfoList> Resolve(const HostPort& hp, const char* port, addrinfo hints,
                             const std::string& what) {
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port, &hints, &res);
  if (rc != 0) return Status::Error(StatusCode::kNotFound, what + ::gai_strerror(rc));
  return AddrInfoList(res);
}

}  // namespace

Result<UniqueFd> DialTcp(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Status::Error(hp.status().code(), "dial tcp: " + hp.status().message());
  const std::string what = "dial tcp " + address + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  auto list = Resolve(*hp, hp->port.c_str(), hints, what);
  if (!list.ok()) return list.status();
  Status last = Status::Error(StatusCode::kNotFound, what + "no address");
  for (addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = Status::FromErrno(what + "socket", errno);
      continue;
    }
    if (RetryEintr([&] { return ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen); }) != 0) {
      last = Status::FromErrno(what + "connect", errno);
      continue;
    }
    return fd;
  }
  return last;
}

Result<UniqueFd> ListenTcp(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Status::Error(hp.status().code(), "listen tcp: " + hp.status().message());
  const std::string what = "listen tcp " + address + ": ";
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  if (hp->host.empty()) {
    // Every interface: IPv6 with IPv4 mapped onto it where the machine has IPv6.
    UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    hints.ai_family = probe ? AF_INET6 : AF_INET;
  }
  auto list = Resolve(*hp, hp->port.empty() ? "0" : hp->port.c_str(), hints, what);
  if (!list.ok()) return list.status();
  const addrinfo* ai = list->get();
  UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Status::FromErrno(what + "socket", errno);
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Status::FromErrno(what + "setsockopt", errno);
  }
  if (ai->ai_family == AF_INET6) {
    int zero = 0;
    // Best effort: without it the socket serves IPv6 only, which still works.
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    return Status::FromErrno(what + "bind", errno);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return Status::FromErrno(what + "listen", errno);
  return fd;
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace base
