#include "node/text_file.h"

#include <utility>

#include "lib/base/file_util.h"

namespace node {

std::optional<std::string> ReadTextFile(const std::string& path) {
  auto read = base::ReadFile(path);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

std::string ReadTrimmed(const std::string& path) {
  auto text = ReadTextFile(path);
  return text ? TrimSpace(*text) : std::string();
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace node
