// Status and Result<T>: errors as values.
//
// A Status is either ok or carries one human-readable text, the way the
// programs report failures in their logs. Result<T> holds a value or a
// non-ok Status. Both are cheap to move and are plain values: no shared
// state, so they are as thread-safe as any other value type.
#ifndef VELTO_LIB_BASE_STATUS_H_
#define VELTO_LIB_BASE_STATUS_H_

#include <optional>
#include <string>
#include <utility>

namespace base {

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message)); }
  // "what: strerror(err)" for a failed system call.
  static Status FromErrno(const std::string& what, int err);

  bool ok() const { return !message_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Empty for an ok status.
  const std::string& message() const;

 private:
  explicit Status(std::string message) : message_(std::move(message)) {}
  std::optional<std::string> message_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace base

#endif  // VELTO_LIB_BASE_STATUS_H_
