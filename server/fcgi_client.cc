#include "server/fcgi_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/syscall.h"

namespace server {
namespace {

// Record layout and constants of FastCGI version 1.
constexpr uint8_t kVersion = 1;
constexpr uint8_t kBeginRequest = 1;
constexpr uint8_t kEndRequest = 3;
constexpr uint8_t kParams = 4;
constexpr uint8_t kStdin = 5;
constexpr uint8_t kStdout = 6;
constexpr uint8_t kStderr = 7;
constexpr uint16_t kResponder = 1;
constexpr uint8_t kKeepConn = 1;
constexpr uint16_t kRequestId = 1;
constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxContent = 65535;

void AppendRecord(std::string& out, uint8_t type, std::string_view content) {
  // Content is padded to a multiple of 8 bytes, as the protocol recommends.
  const size_t padding = (8 - content.size() % 8) % 8;
  const char header[kHeaderSize] = {static_cast<char>(kVersion),
                                    static_cast<char>(type),
                                    static_cast<char>(kRequestId >> 8),
                                    static_cast<char>(kRequestId & 0xff),
                                    static_cast<char>(content.size() >> 8),
                                    static_cast<char>(content.size() & 0xff),
                                    static_cast<char>(padding),
                                    0};
  out.append(header, kHeaderSize);
  out.append(content);
  out.append(padding, '\0');
}

// A stream's content in records of at most kMaxContent bytes, then the
// empty record that ends the stream.
void AppendStream(std::string& out, uint8_t type, std::string_view data) {
  for (size_t at = 0; at < data.size(); at += kMaxContent) {
    AppendRecord(out, type, data.substr(at, kMaxContent));
  }
  AppendRecord(out, type, {});
}

void AppendLength(std::string& out, size_t n) {
  if (n < 128) {
    out.push_back(static_cast<char>(n));
    return;
  }
  out.push_back(static_cast<char>(((n >> 24) & 0x7f) | 0x80));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
}

bool ReadLength(std::string_view data, size_t& at, size_t& n) {
  if (at >= data.size()) return false;
  auto b = [&](size_t i) { return static_cast<uint8_t>(data[at + i]); };
  if ((b(0) & 0x80) == 0) {
    n = b(0);
    at += 1;
    return true;
  }
  if (data.size() - at < 4) return false;
  n = (static_cast<size_t>(b(0) & 0x7f) << 24) | (static_cast<size_t>(b(1)) << 16) |
      (static_cast<size_t>(b(2)) << 8) | b(3);
  at += 4;
  return true;
}

int MillisLeft(FcgiClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - FcgiClock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

// Waits for `events` on `fd` until `deadline`.
base::Status WaitFor(int fd, short events, FcgiClock::time_point deadline) {
  pollfd p{fd, events, 0};
  int n = base::RetryEintr([&] { return poll(&p, 1, MillisLeft(deadline)); });
  if (n < 0) return base::Status::FromErrno("fastcgi: poll", errno);
  if (n == 0)
    return base::Status::Error(base::StatusCode::kDeadline,
                               "fastcgi: no answer before the deadline");
  return base::Status::Ok();
}

base::Status WriteAllBy(int fd, std::string_view data, FcgiClock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = base::RetryEintr([&] { return send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN) return base::Status::FromErrno("fastcgi: write", errno);
    if (base::Status st = WaitFor(fd, POLLOUT, deadline); !st.ok()) return st;
  }
  return base::Status::Ok();
}

// Reads exactly `n` bytes into `buf`; the end of the stream first is an error.
base::Status ReadExact(int fd, char* buf, size_t n, FcgiClock::time_point deadline) {
  while (n > 0) {
    ssize_t r = base::RetryEintr([&] { return recv(fd, buf, n, 0); });
    if (r > 0) {
      buf += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r == 0)
      return base::Status::Error(base::StatusCode::kEof,
                                 "fastcgi: connection closed by the application");
    if (errno != EAGAIN) return base::Status::FromErrno("fastcgi: read", errno);
    if (base::Status st = WaitFor(fd, POLLIN, deadline); !st.ok()) return st;
  }
  return base::Status::Ok();
}

base::Result<base::UniqueFd> Connect(const sockaddr* addr, socklen_t len, int family,
                                     FcgiClock::time_point deadline) {
  base::UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Status::FromErrno("fastcgi: socket", errno);
  if (connect(fd.get(), addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
      return base::Status::FromErrno("fastcgi: connect", errno);
    }
    if (base::Status st = WaitFor(fd.get(), POLLOUT, deadline); !st.ok()) return st;
    int err = 0;
    socklen_t elen = sizeof err;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return base::Status::FromErrno("fastcgi: connect", err);
  }
  return fd;
}

}  // namespace

std::string FcgiEndpoint::ToString() const {
  if (is_unix()) return "unix:" + unix_path;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

void AppendFcgiPair(std::string& out, std::string_view name, std::string_view value) {
  AppendLength(out, name.size());
  AppendLength(out, value.size());
  out.append(name);
  out.append(value);
}

base::Result<FcgiParams> ParseFcgiPairs(std::string_view data) {
  FcgiParams params;
  size_t at = 0;
  while (at < data.size()) {
    size_t nl = 0, vl = 0;
    if (!ReadLength(data, at, nl) || !ReadLength(data, at, vl) || data.size() - at < nl ||
        data.size() - at - nl < vl) {
      return base::Status::Error(base::StatusCode::kInvalid, "fastcgi: name-value pair cut short");
    }
    params.emplace_back(std::string(data.substr(at, nl)), std::string(data.substr(at + nl, vl)));
    at += nl + vl;
  }
  return params;
}

base::Result<CgiReply> ParseCgiReply(std::string_view out) {
  CgiReply reply;
  reply.status_text = "200";
  size_t at = 0;
  while (true) {
    size_t eol = out.find('\n', at);
    if (eol == std::string_view::npos)
      return base::Status::Error(base::StatusCode::kInvalid, "fastcgi: response headers cut short");
    std::string_view line = out.substr(at, eol - at);
    at = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return base::Status::Error(base::StatusCode::kInvalid, "fastcgi: malformed response header");
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (name != "status") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    int code = 0;
    size_t digits = 0;
    while (digits < value.size() && digits < 3 && value[digits] >= '0' && value[digits] <= '9') {
      code = code * 10 + (value[digits] - '0');
      ++digits;
    }
    if (digits != 3)
      return base::Status::Error(base::StatusCode::kInvalid, "fastcgi: malformed Status header");
    reply.status = code;
    reply.status_text = std::string(value);
  }
  reply.body = std::string(out.substr(at));
  return reply;
}

base::Result<FcgiConnection> FcgiConnection::Open(const FcgiEndpoint& endpoint,
                                                  FcgiClock::time_point deadline) {
  if (endpoint.is_unix()) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (endpoint.unix_path.size() >= sizeof sun.sun_path) {
      return base::Status::Error(base::StatusCode::kInvalid,
                                 "fastcgi: socket path too long: " + endpoint.unix_path);
    }
    std::memcpy(sun.sun_path, endpoint.unix_path.data(), endpoint.unix_path.size());
    auto fd = Connect(reinterpret_cast<const sockaddr*>(&sun), sizeof sun, AF_UNIX, deadline);
    if (!fd.ok()) return fd.status();
    return FcgiConnection(std::move(*fd));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(endpoint.port);
  if (int rc = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return base::Status::Error(base::StatusCode::kInvalid,
                               "fastcgi: " + endpoint.host + ": " + gai_strerror(rc));
  }
  base::Status last =
      base::Status::Error(base::StatusCode::kInvalid, "fastcgi: no address for " + endpoint.host);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = Connect(ai->ai_addr, ai->ai_addrlen, ai->ai_family, deadline);
    if (fd.ok()) {
      freeaddrinfo(list);
      return FcgiConnection(std::move(*fd));
    }
    last = fd.status();
  }
  freeaddrinfo(list);
  return last;
}

base::Status FcgiConnection::Fail(base::Status st) {
  fd_.Reset();
  return st;
}

bool FcgiConnection::Usable() {
  if (!fd_) return false;
  // An idle connection has nothing to read: readable means the application
  // closed it (or sent bytes no request asked for); either way it is done.
  pollfd p{fd_.get(), POLLIN, 0};
  if (base::RetryEintr([&] { return poll(&p, 1, 0); }) != 0) fd_.Reset();
  return fd_.valid();
}

base::Result<FcgiResponse> FcgiConnection::Call(const FcgiParams& params, const FcgiLimits& limits,
                                                FcgiClock::time_point deadline) {
  if (!fd_) return base::Status::Error(base::StatusCode::kClosed, "fastcgi: connection closed");
  std::string request;
  const char begin[8] = {0, static_cast<char>(kResponder), static_cast<char>(kKeepConn), 0, 0, 0, 0,
                         0};
  AppendRecord(request, kBeginRequest, std::string_view(begin, sizeof begin));
  std::string pairs;
  for (const auto& [name, value] : params) AppendFcgiPair(pairs, name, value);
  AppendStream(request, kParams, pairs);
  AppendStream(request, kStdin, {});
  if (base::Status st = WriteAllBy(fd_.get(), request, deadline); !st.ok()) return Fail(st);

  FcgiResponse resp;
  std::string content;
  while (true) {
    unsigned char h[kHeaderSize];
    if (base::Status st = ReadExact(fd_.get(), reinterpret_cast<char*>(h), kHeaderSize, deadline);
        !st.ok()) {
      return Fail(st);
    }
    const uint8_t type = h[1];
    const uint16_t id = static_cast<uint16_t>((h[2] << 8) | h[3]);
    const size_t length = (static_cast<size_t>(h[4]) << 8) | h[5];
    const size_t padding = h[6];
    if (h[0] != kVersion) {
      return Fail(base::Status::Error(base::StatusCode::kInvalid,
                                      "fastcgi: record of version " + std::to_string(h[0])));
    }
    if (id != kRequestId) {
      return Fail(base::Status::Error(base::StatusCode::kInvalid,
                                      "fastcgi: record for request " + std::to_string(id)));
    }
    std::string* sink = nullptr;
    size_t bound = 0;
    switch (type) {
      case kStdout:
        sink = &resp.out;
        bound = limits.max_stdout;
        break;
      case kStderr:
        sink = &resp.err;
        bound = limits.max_stderr;
        break;
      case kEndRequest:
        if (length != 8)
          return Fail(
              base::Status::Error(base::StatusCode::kInvalid, "fastcgi: malformed end of request"));
        break;
      default:
        return Fail(base::Status::Error(base::StatusCode::kInvalid,
                                        "fastcgi: unexpected record type " + std::to_string(type)));
    }
    if (sink != nullptr && sink->size() + length > bound) {
      return Fail(base::Status::Error(base::StatusCode::kInvalid,
                                      std::string("fastcgi: ") +
                                          (type == kStdout ? "output" : "error output") + " past " +
                                          std::to_string(bound) + " bytes"));
    }
    content.resize(length + padding);
    if (base::Status st = ReadExact(fd_.get(), content.data(), content.size(), deadline);
        !st.ok()) {
      return Fail(st);
    }
    if (sink != nullptr) {
      sink->append(content, 0, length);
      continue;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(content.data());
    resp.app_status =
        (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    const uint8_t protocol_status = b[4];
    if (protocol_status != 0) {
      static constexpr const char* kNames[] = {"complete", "cannot multiplex", "overloaded",
                                               "unknown role"};
      std::string why =
          protocol_status < 4 ? kNames[protocol_status] : std::to_string(protocol_status);
      return base::Status::Error(base::StatusCode::kUnavailable,
                                 "fastcgi: request refused: " + why);
    }
    return resp;
  }
}

}  // namespace server
