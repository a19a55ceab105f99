// The proxy's process-wide levelled console logger, plus the plain
// diagnostic log on standard error.
//
// Formats follow a small printf dialect: %v (a value's default text form),
// %s, %d, %x, %q, %c, %t and %% with optional flags (#, 0, -, +, blank) and
// width; %#v prints a byte sequence as a typed list literal. Values may be
// integers, bools, chars, floating point numbers, texts, base::Status (its
// message, or "<nil>" when ok), byte sequences (decimal numbers in square
// brackets), lists of integers, and any type with a `std::string String()
// const` member.
//
// Level checks come first in every template, so a line whose level is off
// formats nothing (byte dumps included). Each line reaches its stream with
// one write(2), so lines from different threads never mix within a line.
// The level is set once at start-up and read lock-free afterwards.
#ifndef VELTO_GLIMRA_LOGGER_LOGGER_H_
#define VELTO_GLIMRA_LOGGER_LOGGER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/status.h"

namespace glimra::logger {

using LogLevel = int;
inline constexpr LogLevel LogLevelTrace = 0;
inline constexpr LogLevel LogLevelDebug = 1;
inline constexpr LogLevel LogLevelInfo = 2;
inline constexpr LogLevel LogLevelWarn = 3;
inline constexpr LogLevel LogLevelError = 4;
inline constexpr LogLevel LogLevelFatal = 5;

// Sets the level from its name ("trace" .. "fatal"; anything else is
// "info") and always prints "Log level set to:  <name>".
void SetLogLevel(std::string_view name);
LogLevel GetLogLevel();
// True when a message of `level` would be printed.
bool Enabled(LogLevel level);

// Where the console lines go; standard output unless a test redirects it.
void SetOutputFdForTesting(int fd);
void SetDiagFdForTesting(int fd);

namespace internal {

struct Directive {
  char verb = 'v';
  bool sharp = false, zero = false, minus = false, plus = false, space = false;
  int width = -1;
  int precision = -1;
};

// One argument, type-erased: a pointer and the function that prints it.
struct Arg {
  const void* value;
  void (*append)(std::string& out, const void* value, const Directive& fv);
};

void AppendSigned(std::string& out, long long v, const Directive& fv);
void AppendUnsigned(std::string& out, unsigned long long v, const Directive& fv);
void AppendFloat(std::string& out, double v, const Directive& fv);
void AppendText(std::string& out, std::string_view v, const Directive& fv);
void AppendBytes(std::string& out, std::span<const uint8_t> v, const Directive& fv);
void AppendBool(std::string& out, bool v, const Directive& fv);
void AppendChar(std::string& out, char v, const Directive& fv);
void AppendStatus(std::string& out, const base::Status& v, const Directive& fv);

template <typename T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <typename T>
void AppendValue(std::string& out, const T& v, const Directive& fv) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    AppendBool(out, v, fv);
  } else if constexpr (std::is_same_v<D, char>) {
    AppendChar(out, v, fv);
  } else if constexpr (std::is_enum_v<D>) {
    AppendSigned(out, static_cast<long long>(v), fv);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    AppendSigned(out, v, fv);
  } else if constexpr (std::is_integral_v<D>) {
    AppendUnsigned(out, v, fv);
  } else if constexpr (std::is_floating_point_v<D>) {
    AppendFloat(out, v, fv);
  } else if constexpr (std::is_same_v<D, base::Status>) {
    AppendStatus(out, v, fv);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    AppendText(out, std::string_view(v), fv);
  } else if constexpr (std::is_convertible_v<const D&, std::span<const uint8_t>>) {
    AppendBytes(out, std::span<const uint8_t>(v), fv);
  } else if constexpr (HasString<D>) {
    AppendText(out, v.String(), fv);
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                       }) {
    // A list of values: "[a b c]".
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, e, fv);
    }
    out += ']';
  } else {
    static_assert(sizeof(D) == 0, "no text form for this type");
  }
}

template <typename T>
Arg MakeArg(const T& v) {
  return Arg{&v, [](std::string& out, const void* p, const Directive& fv) {
               AppendValue(out, *static_cast<const T*>(p), fv);
             }};
}

std::string FormatArgs(std::string_view format, std::span<const Arg> args);
std::string ListArgs(std::string_view tag, std::span<const Arg> args);
// Writes `line` (which must end in a line feed) to the console in one write.
void Emit(std::string_view line);
void EmitDiag(std::string_view line);

}  // namespace internal

// Formats `format` with `args` the way the log lines do.
template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::array<internal::Arg, sizeof...(A)> list{internal::MakeArg(args)...};
  return internal::FormatArgs(format, list);
}

// The values in their default text forms, separated by single blanks.
template <typename... A>
std::string Sprint(const A&... args) {
  std::array<internal::Arg, sizeof...(A)> list{internal::MakeArg(args)...};
  std::string s = internal::ListArgs("", list);
  return s.empty() ? s : s.substr(1);  // drop the blank after the empty tag
}

namespace internal {
template <typename... A>
void Formatted(LogLevel level, std::string_view tag, std::string_view format, const A&... args) {
  if (!Enabled(level)) return;
  std::string line(tag);
  line += Sprintf(format, args...);
  line += '\n';
  Emit(line);
}
template <typename... A>
void Listed(LogLevel level, std::string_view tag, const A&... args) {
  if (!Enabled(level)) return;
  std::array<Arg, sizeof...(A)> list{MakeArg(args)...};
  std::string line = ListArgs(tag, list);
  line += '\n';
  Emit(line);
}
}  // namespace internal

template <typename... A>
void Tracef(std::string_view f, const A&... a) {
  internal::Formatted(LogLevelTrace, "[Trace] ", f, a...);
}
template <typename... A>
void Debug(const A&... a) {
  internal::Listed(LogLevelDebug, "[Debug]", a...);
}
template <typename... A>
void Debugf(std::string_view f, const A&... a) {
  internal::Formatted(LogLevelDebug, "[Debug] ", f, a...);
}
template <typename... A>
void Info(const A&... a) {
  internal::Listed(LogLevelInfo, "[Info ]", a...);
}
template <typename... A>
void Infof(std::string_view f, const A&... a) {
  internal::Formatted(LogLevelInfo, "[Info ] ", f, a...);
}
template <typename... A>
void Warn(const A&... a) {
  internal::Listed(LogLevelWarn, "[Warn ]", a...);
}
template <typename... A>
void Error(const A&... a) {
  internal::Listed(LogLevelError, "[Error]", a...);
}
template <typename... A>
void Errorf(std::string_view f, const A&... a) {
  internal::Formatted(LogLevelError, "[Error] ", f, a...);
}

// The plain diagnostic log on standard error: "YYYY/MM/DD HH:MM:SS " and the
// formatted line, printed whatever the level.
template <typename... A>
void DiagPrintf(std::string_view f, const A&... a) {
  internal::EmitDiag(Sprintf(f, a...));
}

}  // namespace glimra::logger

#endif  // VELTO_GLIMRA_LOGGER_LOGGER_H_
