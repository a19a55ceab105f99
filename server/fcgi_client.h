// A FastCGI client connection: one responder request at a time.
//
// FcgiConnection owns one stream socket to a FastCGI application (TCP or a
// Unix socket) and sends requests on it with FCGI_KEEP_CONN, one after the
// other, all with request id 1. Call writes the request (BEGIN_REQUEST,
// the parameters, an empty stdin) and reads records until END_REQUEST.
//
// What the application sends is not trusted: a record of another version,
// request id or unknown type, a record cut short by the end of the stream,
// standard output or error past their bounds and a deadline that passes
// all fail the call and mark the connection broken; a broken connection is
// never used again (its state on the wire is unknown) and its owner drops
// it. A request the application refuses (END_REQUEST with a protocol status
// other than "complete") fails the call but leaves the connection usable.
//
// Not thread-safe: one owner at a time, which runs one call at a time.
#ifndef VELTO_SERVER_FCGI_CLIENT_H_
#define VELTO_SERVER_FCGI_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/status.h"
#include "lib/base/unique_fd.h"

namespace server {

// Where a FastCGI application listens: host and port, or a Unix socket.
struct FcgiEndpoint {
  std::string host;       // TCP: host name or address (no brackets)
  int port = 0;           // TCP port; 0 for a Unix socket
  std::string unix_path;  // Unix socket path; empty for TCP

  bool is_unix() const { return !unix_path.empty(); }
  // "host:port" or "unix:/path", for log lines.
  std::string ToString() const;
};

using FcgiParams = std::vector<std::pair<std::string, std::string>>;
using FcgiClock = std::chrono::steady_clock;

struct FcgiLimits {
  size_t max_stdout = 1 << 20;   // bytes of standard output kept
  size_t max_stderr = 64 << 10;  // bytes of standard error read and kept
};

struct FcgiResponse {
  std::string out;  // the application's standard output, headers included
  std::string err;  // its standard error
  uint32_t app_status = 0;
};

class FcgiConnection {
 public:
  FcgiConnection() = default;
  FcgiConnection(FcgiConnection&&) = default;
  FcgiConnection& operator=(FcgiConnection&&) = default;

  // Connects, giving up at `deadline`.
  static base::Result<FcgiConnection> Open(const FcgiEndpoint& endpoint,
                                           FcgiClock::time_point deadline);

  // One responder request with `params` and an empty stdin.
  base::Result<FcgiResponse> Call(const FcgiParams& params, const FcgiLimits& limits,
                                  FcgiClock::time_point deadline);

  // False once a call broke the connection or the application closed it
  // while idle (checked without blocking): such a connection is dropped.
  bool Usable();

 private:
  explicit FcgiConnection(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::Status Fail(base::Status st);

  base::UniqueFd fd_;
};

// FastCGI name-value pairs as they go on the wire (lengths of 1 or 4
// bytes); exposed for the tests' stand-in application.
void AppendFcgiPair(std::string& out, std::string_view name, std::string_view value);
// Decodes a whole PARAMS stream; fails on a pair cut short.
base::Result<FcgiParams> ParseFcgiPairs(std::string_view data);

// Splits CGI response headers from the body. `status` is the "Status:"
// header's code (200 without one); headers without an end give an error.
struct CgiReply {
  int status = 200;
  std::string status_text;  // the Status header's value, "200" without one
  std::string body;
};
base::Result<CgiReply> ParseCgiReply(std::string_view out);

}  // namespace server

#endif  // VELTO_SERVER_FCGI_CLIENT_H_
