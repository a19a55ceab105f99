#include "lib/line_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace lib {
namespace {

constexpr std::string_view kSecretKey = "update_users_groups";

struct Span {
  size_t begin;
  size_t end;
};

// A small scanner over raw JSON text that notes where the values of every
// member named kSecretKey lie, at any depth and however often the name
// repeats, so they can be cut out without re-encoding (and so changing) the
// rest of the line.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Document() {
    if (!Value(0)) return false;
    SkipSpace();
    return pos_ == s_.size();
  }
  const std::vector<Span>& secrets() const { return secrets_; }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Eat(char c) {
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // A string token; `name` (if given) receives its decoded text, or is
  // cleared when an escape makes it something kSecretKey cannot be.
  bool String(std::string* name) {
    if (!Eat('"')) return false;
    if (name) name->clear();
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        if (name) name->push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      if (e == 'u') {
        if (pos_ + 4 > s_.size()) return false;
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
          char h = s_[pos_++];
          v <<= 4;
          if (h >= '0' && h <= '9')
            v |= h - '0';
          else if (h >= 'a' && h <= 'f')
            v |= h - 'a' + 10;
          else if (h >= 'A' && h <= 'F')
            v |= h - 'A' + 10;
          else
            return false;
        }
        // Only plain ASCII matters for the comparison.
        if (name) name->push_back(v < 0x80 ? static_cast<char>(v) : '\x80');
      } else if (name) {
        static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
        size_t k = kFrom.find(e);
        if (k == std::string_view::npos) return false;
        name->push_back(kTo[k]);
      }
    }
    return false;
  }
  // Depth is bounded so that hostile input cannot exhaust the stack.
  bool Value(int depth) {
    if (depth > 256) return false;
    SkipSpace();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '"') return String(nullptr);
    if (c == '[') {
      ++pos_;
      if (Eat(']')) return true;
      do {
        if (!Value(depth + 1)) return false;
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '{') {
      ++pos_;
      if (Eat('}')) return true;
      std::string name;
      do {
        if (!String(&name) || !Eat(':')) return false;
        SkipSpace();
        size_t begin = pos_;
        if (!Value(depth + 1)) return false;
        if (name == kSecretKey) secrets_.push_back({begin, pos_});
      } while (Eat(','));
      return Eat('}');
    }
    // number, true, false, null
    size_t start = pos_;
    while (pos_ < s_.size() &&
           std::string_view(",}] \t\r\n").find(s_[pos_]) == std::string_view::npos) {
      ++pos_;
    }
    return pos_ > start;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Span> secrets_;
};

}  // namespace

std::string_view LogSafeLine(std::string_view line, std::string* storage) {
  // The name can only be there spelled out or hidden behind an escape.
  if (line.find(kSecretKey) == std::string_view::npos &&
      line.find('\\') == std::string_view::npos) {
    return line;
  }
  Scanner sc(line);
  if (!sc.Document()) {
    if (line.find(kSecretKey) == std::string_view::npos) return line;
    // Not readable as JSON yet naming the secret: show only the size.
    bool newline = !line.empty() && line.back() == '\n';
    *storage = fmt::format("<{} bytes>{}", line.size() - (newline ? 1 : 0), newline ? "\n" : "");
    return *storage;
  }
  std::vector<Span> spans = sc.secrets();
  if (spans.empty()) return line;
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string& out = *storage;
  out.clear();
  size_t at = 0;
  for (const Span& s : spans) {
    if (s.begin < at) continue;  // inside a value already cut out
    out.append(line.substr(at, s.begin - at));
    out += fmt::format("\"<{} bytes>\"", s.end - s.begin);
    at = s.end;
  }
  out.append(line.substr(at));
  return out;
}

std::string LogSafeLine(std::string_view line) {
  std::string storage;
  return std::string(LogSafeLine(line, &storage));
}

}  // namespace lib
