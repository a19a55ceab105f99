#include "tamsel/ownership/log_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/base/syscall.h"

namespace tamsel {

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  // Console output is best effort: there is nowhere to report its failure.
  base::WriteAll(STDERR_FILENO, line).IgnoreError();
}

void Fatal(std::string_view text) {
  LogLine(text);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace tamsel
