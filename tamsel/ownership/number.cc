#include "tamsel/ownership/number.h"

#include <charconv>
#include <string>

namespace tamsel {

namespace {

base::Status Syntax(std::string_view text) {
  return base::Status::Error("parse \"" + std::string(text) + "\": invalid syntax");
}

base::Status Range(std::string_view text) {
  return base::Status::Error("parse \"" + std::string(text) + "\": value out of range");
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

base::Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return Syntax(text);
  // Read the magnitude unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  (void)ptr;
  if (ec != std::errc()) return Range(text);
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return Range(text);
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxPositive) return Range(text);
  return static_cast<int64_t>(magnitude);
}

base::Result<uint32_t> ParseUint32(std::string_view text) {
  if (!AllDigits(text)) return Syntax(text);
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  if (ec != std::errc()) return Range(text);
  return value;
}

}  // namespace tamsel
