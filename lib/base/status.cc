#include "lib/base/status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {

const char* StatusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
      return "ok";
    case StatusCode::kUnknown:
      return "unknown";
    case StatusCode::kEof:
      return "eof";
    case StatusCode::kDeadline:
      return "deadline";
    case StatusCode::kClosed:
      return "closed";
    case StatusCode::kNotFound:
      return "not found";
    case StatusCode::kInvalid:
      return "invalid";
    case StatusCode::kIo:
      return "io";
    case StatusCode::kPermission:
      return "permission";
    case StatusCode::kExists:
      return "exists";
    case StatusCode::kUnavailable:
      return "unavailable";
    case StatusCode::kCancelled:
      return "cancelled";
  }
  return "?";
}

StatusCode Status::CodeFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ESRCH:
      return StatusCode::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return StatusCode::kPermission;
    case EEXIST:
    case ENOTEMPTY:
      return StatusCode::kExists;
    case ETIMEDOUT:
      return StatusCode::kDeadline;
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case EBADF:
      return StatusCode::kClosed;
    case EINVAL:
    case ENAMETOOLONG:
    case EISDIR:
    case ELOOP:
      return StatusCode::kInvalid;
    case EAGAIN:
    case EBUSY:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return StatusCode::kUnavailable;
    case ECANCELED:
      return StatusCode::kCancelled;
    default:
      return StatusCode::kIo;
  }
}

Status Status::FromErrno(const std::string& what, int err) {
  return Status(CodeFromErrno(err), what + ": " + std::strerror(err));
}

const std::string& Status::message() const { return message_; }

namespace internal {

void DieOnBadResult(const Status& status) {
  std::fprintf(stderr, "Result::value() without a value: %s (%s)\n", status.message().c_str(),
               StatusCodeName(status.code()));
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal
}  // namespace base
