// Status and Result<T>: errors as values.
//
// A Status is either ok or carries a small code (what kind of failure) and
// one human-readable text, the way the programs report failures in their
// logs. Callers branch on code(); the text is for people and is printed as
// is. Result<T> holds a value or a non-ok Status; value() aborts the
// process when there is none, so a missed check fails loudly instead of
// reading an empty value. Both are cheap to move and are plain values: no
// shared state, so they are as thread-safe as any other value type.
#ifndef VELTO_LIB_BASE_STATUS_H_
#define VELTO_LIB_BASE_STATUS_H_

#include <optional>
#include <string>
#include <utility>

namespace base {

enum class StatusCode {
  kOk,
  kUnknown,      // no finer kind known; what Error(text) gives
  kEof,          // the peer or file ended where more was expected
  kDeadline,     // a time limit passed
  kClosed,       // the other side or this side closed the channel
  kNotFound,     // no such file, entry or object
  kInvalid,      // malformed input or argument
  kIo,           // a read, write or other system call failed
  kPermission,   // not allowed
  kExists,       // already there
  kUnavailable,  // refused or busy; may work later
  kCancelled,    // stopped on request
};

// "ok", "eof", "deadline", ...: for tests and debugging output.
const char* StatusCodeName(StatusCode code);

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(std::string message) {
    return Status(StatusCode::kUnknown, std::move(message));
  }
  // An error of kind `code`; kOk is taken as kUnknown, so Error never
  // yields an ok status.
  static Status Error(StatusCode code, std::string message) {
    return Status(code == StatusCode::kOk ? StatusCode::kUnknown : code, std::move(message));
  }
  // "what: strerror(err)" for a failed system call, its code derived from
  // `err` (ENOENT is kNotFound, EACCES kPermission, ...; kIo by default).
  static Status FromErrno(const std::string& what, int err);
  static StatusCode CodeFromErrno(int err);

  bool ok() const { return code_ == StatusCode::kOk; }
  explicit operator bool() const { return ok(); }
  StatusCode code() const { return code_; }
  // Empty for an ok status.
  const std::string& message() const;

  // Marks an error as dropped on purpose. Write the reason beside the call
  // unless it is obvious from the line itself.
  void IgnoreError() const {}

 private:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

namespace internal {
// Prints the status and aborts: value() of a Result that holds an error.
[[noreturn]] void DieOnBadResult(const Status& status);
}  // namespace internal

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // An ok `status` carries no value; it is kept as an error so that ok()
  // and value() stay consistent.
  Result(Status status)  // NOLINT: implicit by design
      : status_(status.ok() ? Status::Error("Result made from an ok status without a value")
                            : std::move(status)) {}
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  T& value() & {
    Check();
    return *value_;
  }
  const T& value() const& {
    Check();
    return *value_;
  }
  T&& value() && {
    Check();
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  // Marks a result whose value and error are both unused on purpose; the
  // reason stands beside the call as for Status::IgnoreError.
  void IgnoreError() const {}

 private:
  void Check() const {
    if (!value_.has_value()) internal::DieOnBadResult(status_);
  }
  std::optional<T> value_;
  Status status_;
};

}  // namespace base

#endif  // VELTO_LIB_BASE_STATUS_H_
