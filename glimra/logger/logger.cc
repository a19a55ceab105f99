#include "glimra/logger/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "lib/base/syscall.h"

namespace glimra::logger {
namespace {

std::atomic<int> g_level{LogLevelInfo};
std::atomic<int> g_out_fd{STDOUT_FILENO};
std::atomic<int> g_diag_fd{STDERR_FILENO};

void Pad(std::string& out, std::string_view body, const internal::Directive& fv, bool numeric) {
  if (fv.width < 0 || static_cast<int>(body.size()) >= fv.width) {
    out += body;
    return;
  }
  size_t fill = fv.width - body.size();
  if (fv.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (fv.zero && numeric) {
    // Zeros go after the sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void AppendHexDigits(std::string& s, unsigned long long v, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[32];
  int n = 0;
  do {
    buf[n++] = digits[v & 15];
    v >>= 4;
  } while (v != 0);
  while (n > 0) s += buf[--n];
}

void AppendInteger(std::string& out, bool negative, unsigned long long mag,
                   const internal::Directive& fv) {
  std::string body;
  if (negative) {
    body += '-';
  } else if (fv.plus) {
    body += '+';
  } else if (fv.space) {
    body += ' ';
  }
  if (fv.verb == 'x' || fv.verb == 'X') {
    if (fv.sharp) body += fv.verb == 'x' ? "0x" : "0X";
    AppendHexDigits(body, mag, fv.verb == 'X');
  } else if (fv.verb == 'c') {
    body.resize(body.size() - (negative ? 1 : 0));
    body += static_cast<char>(mag);
  } else {
    body += std::to_string(mag);
  }
  Pad(out, body, fv, true);
}

}  // namespace

namespace internal {

void AppendSigned(std::string& out, long long v, const Directive& fv) {
  unsigned long long mag =
      v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  AppendInteger(out, v < 0, mag, fv);
}

void AppendUnsigned(std::string& out, unsigned long long v, const Directive& fv) {
  AppendInteger(out, false, v, fv);
}

void AppendFloat(std::string& out, double v, const Directive& fv) {
  char buf[64];
  if (fv.verb == 'f' || fv.precision >= 0) {
    std::snprintf(buf, sizeof buf, "%.*f", fv.precision < 0 ? 6 : fv.precision, v);
  } else {
    std::snprintf(buf, sizeof buf, "%g", v);
  }
  Pad(out, buf, fv, true);
}

void AppendText(std::string& out, std::string_view v, const Directive& fv) {
  if (fv.verb == 'q') {
    std::string q = "\"";
    for (char c : v) {
      if (c == '"' || c == '\\') {
        q += '\\';
        q += c;
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
        q += buf;
      } else {
        q += c;
      }
    }
    q += '"';
    Pad(out, q, fv, false);
    return;
  }
  if (fv.verb == 'x' || fv.verb == 'X') {
    std::string h;
    for (char c : v) {
      unsigned char b = static_cast<unsigned char>(c);
      const char* digits = fv.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      h += digits[b >> 4];
      h += digits[b & 15];
    }
    Pad(out, h, fv, false);
    return;
  }
  if (fv.precision >= 0 && static_cast<size_t>(fv.precision) < v.size()) {
    v = v.substr(0, fv.precision);
  }
  Pad(out, v, fv, false);
}

void AppendBytes(std::string& out, std::span<const uint8_t> v, const Directive& fv) {
  std::string body;
  if (fv.verb == 's' || fv.verb == 'q') {
    AppendText(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), fv);
    return;
  }
  if (fv.verb == 'x' || fv.verb == 'X') {
    for (uint8_t b : v) {
      const char* digits = fv.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      body += digits[b >> 4];
      body += digits[b & 15];
    }
  } else if (fv.verb == 'v' && fv.sharp) {
    body = "[]byte{";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) body += ", ";
      body += "0x";
      AppendHexDigits(body, v[i], false);
    }
    body += '}';
  } else {
    body = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) body += ' ';
      body += std::to_string(v[i]);
    }
    body += ']';
  }
  Pad(out, body, fv, false);
}

void AppendBool(std::string& out, bool v, const Directive& fv) {
  Pad(out, v ? "true" : "false", fv, false);
}

void AppendChar(std::string& out, char v, const Directive& fv) {
  if (fv.verb == 'd' || fv.verb == 'x' || fv.verb == 'X') {
    AppendSigned(out, v, fv);
    return;
  }
  Pad(out, std::string_view(&v, 1), fv, false);
}

void AppendStatus(std::string& out, const base::Status& v, const Directive& fv) {
  AppendText(out, v.ok() ? std::string_view("<nil>") : std::string_view(v.message()), fv);
}

std::string FormatArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    Directive fv;
    size_t j = i + 1;
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '#') {
        fv.sharp = true;
      } else if (f == '0') {
        fv.zero = true;
      } else if (f == '-') {
        fv.minus = true;
      } else if (f == '+') {
        fv.plus = true;
      } else if (f == ' ') {
        fv.space = true;
      } else {
        break;
      }
    }
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      fv.width = (fv.width < 0 ? 0 : fv.width * 10) + (format[j] - '0');
      ++j;
    }
    if (j < format.size() && format[j] == '.') {
      fv.precision = 0;
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        fv.precision = fv.precision * 10 + (format[j] - '0');
        ++j;
      }
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    fv.verb = format[j];
    i = j;
    if (fv.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += fv.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    a.append(out, a.value, fv);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k != next) out += ", ";
      args[k].append(out, args[k].value, Directive{});
    }
    out += ')';
  }
  return out;
}

std::string ListArgs(std::string_view tag, std::span<const Arg> args) {
  std::string out(tag);
  for (const Arg& a : args) {
    out += ' ';
    a.append(out, a.value, Directive{});
  }
  return out;
}

void Emit(std::string_view line) {
  // A logger has nowhere to report a failed write of its own.
  base::WriteAll(g_out_fd.load(std::memory_order_relaxed), line).IgnoreError();
}

void EmitDiag(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp;
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  // A logger has nowhere to report a failed write of its own.
  base::WriteAll(g_diag_fd.load(std::memory_order_relaxed), out).IgnoreError();
}

}  // namespace internal

void SetLogLevel(std::string_view name) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "fatal"};
  int level = LogLevelInfo;
  for (int i = 0; i < 6; ++i) {
    if (name == kNames[i]) level = i;
  }
  g_level.store(level, std::memory_order_relaxed);
  std::string line = "Log level set to:  ";
  line += name;
  line += '\n';
  internal::Emit(line);
}

LogLevel GetLogLevel() { return g_level.load(std::memory_order_relaxed); }

bool Enabled(LogLevel level) { return g_level.load(std::memory_order_relaxed) <= level; }

void SetOutputFdForTesting(int fd) { g_out_fd.store(fd); }
void SetDiagFdForTesting(int fd) { g_diag_fd.store(fd); }

}  // namespace glimra::logger
