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

void Pad(std::string& out, std::string_view body, const internal::Spec& spec,
         bool numeric) {
  if (spec.width < 0 || static_cast<int>(body.size()) >= spec.width) {
    out += body;
    return;
  }
  size_t fill = spec.width - body.size();
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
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
                   const internal::Spec& spec) {
  std::string body;
  if (negative) {
    body += '-';
  } else if (spec.plus) {
    body += '+';
  } else if (spec.space) {
    body += ' ';
  }
  if (spec.verb == 'x' || spec.verb == 'X') {
    if (spec.sharp) body += spec.verb == 'x' ? "0x" : "0X";
    AppendHexDigits(body, mag, spec.verb == 'X');
  } else if (spec.verb == 'c') {
    body.resize(body.size() - (negative ? 1 : 0));
    body += static_cast<char>(mag);
  } else {
    body += std::to_string(mag);
  }
  Pad(out, body, spec, true);
}

}  // namespace

namespace internal {

void AppendSigned(std::string& out, long long v, const Spec& spec) {
  unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                 : static_cast<unsigned long long>(v);
  AppendInteger(out, v < 0, mag, spec);
}

void AppendUnsigned(std::string& out, unsigned long long v, const Spec& spec) {
  AppendInteger(out, false, v, spec);
}

void AppendFloat(std::string& out, double v, const Spec& spec) {
  char buf[64];
  if (spec.verb == 'f' || spec.precision >= 0) {
    std::snprintf(buf, sizeof buf, "%.*f", spec.precision < 0 ? 6 : spec.precision, v);
  } else {
    std::snprintf(buf, sizeof buf, "%g", v);
  }
  Pad(out, buf, spec, true);
}

void AppendText(std::string& out, std::string_view v, const Spec& spec) {
  if (spec.verb == 'q') {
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
    Pad(out, q, spec, false);
    return;
  }
  if (spec.verb == 'x' || spec.verb == 'X') {
    std::string h;
    for (char c : v) {
      unsigned char b = static_cast<unsigned char>(c);
      const char* digits = spec.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      h += digits[b >> 4];
      h += digits[b & 15];
    }
    Pad(out, h, spec, false);
    return;
  }
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < v.size()) {
    v = v.substr(0, spec.precision);
  }
  Pad(out, v, spec, false);
}

void AppendBytes(std::string& out, std::span<const uint8_t> v, const Spec& spec) {
  std::string body;
  if (spec.verb == 's' || spec.verb == 'q') {
    AppendText(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()),
               spec);
    return;
  }
  if (spec.verb == 'x' || spec.verb == 'X') {
    for (uint8_t b : v) {
      const char* digits = spec.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      body += digits[b >> 4];
      body += digits[b & 15];
    }
  } else if (spec.verb == 'v' && spec.sharp) {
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
  Pad(out, body, spec, false);
}

void AppendBool(std::string& out, bool v, const Spec& spec) {
  Pad(out, v ? "true" : "false", spec, false);
}

void AppendChar(std::string& out, char v, const Spec& spec) {
  if (spec.verb == 'd' || spec.verb == 'x' || spec.verb == 'X') {
    AppendSigned(out, v, spec);
    return;
  }
  Pad(out, std::string_view(&v, 1), spec, false);
}

void AppendStatus(std::string& out, const base::Status& v, const Spec& spec) {
  AppendText(out, v.ok() ? std::string_view("<nil>") : std::string_view(v.message()),
             spec);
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
    Spec spec;
    size_t j = i + 1;
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '#') {
        spec.sharp = true;
      } else if (f == '0') {
        spec.zero = true;
      } else if (f == '-') {
        spec.minus = true;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (format[j] - '0');
      ++j;
    }
    if (j < format.size() && format[j] == '.') {
      spec.precision = 0;
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        spec.precision = spec.precision * 10 + (format[j] - '0');
        ++j;
      }
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[j];
    i = j;
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    a.append(out, a.value, spec);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k != next) out += ", ";
      args[k].append(out, args[k].value, Spec{});
    }
    out += ')';
  }
  return out;
}

std::string ListArgs(std::string_view tag, std::span<const Arg> args) {
  std::string out(tag);
  for (const Arg& a : args) {
    out += ' ';
    a.append(out, a.value, Spec{});
  }
  return out;
}

void Emit(std::string_view line) {
  (void)base::WriteAll(g_out_fd.load(std::memory_order_relaxed), line);
}

void EmitDiag(std::string_view line, bool fatal) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp;
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  (void)base::WriteAll(g_diag_fd.load(std::memory_order_relaxed), out);
  if (fatal) std::exit(1);
}

}  // namespace internal

void SetLogLevel(std::string_view name) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info",
                                                "warn",  "error", "fatal"};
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
