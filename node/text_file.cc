#include "node/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "lib/base/syscall.h"
#include "lib/base/unique_fd.h"

namespace node {

std::optional<std::string> ReadTextFile(const std::string& path) {
  base::UniqueFd fd(
      base::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = base::ReadSome(fd.get(), buf, sizeof buf);
    if (!n.ok()) return std::nullopt;
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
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
