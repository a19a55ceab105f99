#include "lib/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/base/mutex.h"
#include "lib/base/syscall.h"
#include "lib/base/unique_fd.h"

namespace lib {
namespace {

// The installed sink: where entries go and whether the console gets a copy.
struct LogWriter {
  int out = STDOUT_FILENO;
  std::string time_format = kLogTimeFormat;
  bool dublicate = false;
};

// Settings and sink of the process. `mu` serialises entries and guards the
// sink against a concurrent LogInit.
struct Logger {
  base::Mutex mu;
  bool initialised GUARDED_BY(mu) = false;
  std::string format GUARDED_BY(mu);
  std::string file GUARDED_BY(mu);
  bool dublicate GUARDED_BY(mu) = false;
  base::UniqueFd file_fd GUARDED_BY(mu);  // open for the life of the process once set
  LogWriter writer GUARDED_BY(mu);
  int console_fd GUARDED_BY(mu) = STDOUT_FILENO;
};

Logger& TheLogger() {
  static Logger* logger = new Logger;  // never destroyed: threads may log at exit
  return *logger;
}

std::string FormatNow(const std::string& layout) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, layout.c_str(), &tm);
  return std::string(buf, n);
}

void WriteEntryLocked(Logger& l, std::string_view entry) REQUIRES(l.mu) {
  std::string stamp = FormatNow(l.writer.time_format);
  if (l.writer.dublicate) {
    std::string copy = "\r" + stamp;
    copy.append(entry);
    // The console copy is best effort; the entry still goes to its sink.
    base::WriteAll(l.console_fd, copy).IgnoreError();
  }
  int out = l.writer.out == STDOUT_FILENO ? l.console_fd : l.writer.out;
  std::string line = stamp;
  line.append(entry);
  // A failed write loses the entry for this sink only; nothing to report to.
  base::WriteAll(out, line).IgnoreError();
}

void InitLocked(Logger& l, const std::string& format, const std::string& file, bool dublicate)
    REQUIRES(l.mu) {
  l.initialised = true;
  l.dublicate = dublicate;
  l.file = file;
  l.format = format;
  if (file.empty()) {
    l.writer = LogWriter{STDOUT_FILENO, format, dublicate};
    return;
  }
  int fd = base::RetryEintr(
      [&] { return ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666); });
  if (fd >= 0) {
    l.file_fd.Reset(fd);
    l.writer = LogWriter{fd, format, dublicate};
    return;
  }
  int err = errno;
  l.dublicate = false;
  l.writer = LogWriter{STDOUT_FILENO, format, false};
  WriteEntryLocked(l, fmt::format("Немогу создать файл ({}) для логов: open {}: {}\t"
                                  "Вывод логов только в консоль!\n",
                                  file, file, std::strerror(err)));
}

}  // namespace

void LogInit(const std::string& format, const std::string& file, bool dublicate) {
  Logger& l = TheLogger();
  base::MutexLock lock(&l.mu);
  InitLocked(l, format, file, dublicate);
}

void LogWrite(std::string_view text) {
  Logger& l = TheLogger();
  std::string entry(text);
  entry.push_back('\n');
  base::MutexLock lock(&l.mu);
  if (!l.initialised) InitLocked(l, kLogTimeFormat, "", false);
  WriteEntryLocked(l, entry);
}

void LogFatal(std::string_view text) {
  Logger& l = TheLogger();
  std::string entry(text);
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');
  {
    base::MutexLock lock(&l.mu);
    if (!l.initialised) InitLocked(l, kLogTimeFormat, "", false);
    WriteEntryLocked(l, entry);
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

void LogSetConsoleFdForTest(int fd) {
  Logger& l = TheLogger();
  base::MutexLock lock(&l.mu);
  l.console_fd = fd;
}

}  // namespace lib
