#include "lib/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "lib/base/mutex.h"
#include "lib/base/syscall.h"
#include "lib/base/thread_annotations.h"
#include "lib/base/unique_fd.h"

namespace lib {
namespace {

// Kept entries are written without waiting for the delay once this much
// has gathered; past kKeepAtMost (a disk slower than the entries come) the
// logging thread writes them itself, as without a delay, so memory stays
// bounded.
constexpr size_t kWriteAt = 64 * 1024;
constexpr size_t kKeepAtMost = 1024 * 1024;

// The installed sink: where entries go and whether the console gets a copy.
struct LogWriter {
  int out = STDOUT_FILENO;
  std::string time_format = kLogTimeFormat;
  bool dublicate = false;
};

// Settings, sink and kept entries of the process. `mu` guards them and is
// never held over a write. `write_mu` is held by whoever writes kept entries
// and by every change of sink: batches reach the descriptors in the order
// their entries were kept, and a descriptor is never closed or replaced
// under a write.
struct Logger {
  base::Mutex write_mu ACQUIRED_BEFORE(mu);
  base::Mutex mu;
  base::CondVar kept_cv{&mu};  // the writer thread waits on it
  bool initialised GUARDED_BY(mu) = false;
  std::string format GUARDED_BY(mu);
  std::string file GUARDED_BY(mu);
  bool dublicate GUARDED_BY(mu) = false;
  base::UniqueFd file_fd GUARDED_BY(mu);  // open for the life of the process once set
  LogWriter writer GUARDED_BY(mu);
  int console_fd GUARDED_BY(mu) = STDOUT_FILENO;
  // Entries not yet written, for the console and for the sink when that is
  // a file (console-only entries stay in to_console, in order).
  std::string to_console GUARDED_BY(mu);
  std::string to_out GUARDED_BY(mu);
  std::chrono::milliseconds delay GUARDED_BY(mu){0};
  std::chrono::steady_clock::time_point kept_since GUARDED_BY(mu);  // oldest kept entry came
  bool writer_started GUARDED_BY(mu) = false;
  bool write_asked GUARDED_BY(mu) = false;  // kWriteAt reached: no more waiting
};

Logger& TheLogger();

// A fork while another thread holds a lock of the logger would leave the
// child's copy locked for good: the fork waits until neither lock is held.
// The child has no writer thread and must not write the parent's kept
// entries a second time: it drops them and writes its own at once.
void LockForFork() NO_THREAD_SAFETY_ANALYSIS {
  TheLogger().write_mu.Lock();
  TheLogger().mu.Lock();
}
void UnlockAfterFork() NO_THREAD_SAFETY_ANALYSIS {
  TheLogger().mu.Unlock();
  TheLogger().write_mu.Unlock();
}
void UnlockInChild() NO_THREAD_SAFETY_ANALYSIS {
  Logger& l = TheLogger();
  l.to_console.clear();
  l.to_out.clear();
  l.delay = std::chrono::milliseconds(0);
  l.writer_started = false;
  l.write_asked = false;
  UnlockAfterFork();
}

Logger& TheLogger() {
  static Logger* logger = [] {
    auto* l = new Logger;  // never destroyed: threads may log at exit
    pthread_atfork(LockForFork, UnlockAfterFork, UnlockInChild);
    return l;
  }();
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

// Appends one entry, stamped, to what is kept for each sink.
void KeepEntryLocked(Logger& l, std::string_view entry) REQUIRES(l.mu) {
  std::string stamp = FormatNow(l.writer.time_format);
  if (l.writer.dublicate) {
    l.to_console.push_back('\r');
    l.to_console.append(stamp);
    l.to_console.append(entry);
  }
  std::string& to = l.writer.out == STDOUT_FILENO ? l.to_console : l.to_out;
  to.append(stamp);
  to.append(entry);
}

// Writes everything kept so far.
void WriteKept(Logger& l) REQUIRES(l.write_mu) EXCLUDES(l.mu) {
  std::string console, out;
  int console_fd, out_fd;
  {
    base::MutexLock lock(&l.mu);
    console.swap(l.to_console);
    out.swap(l.to_out);
    console_fd = l.console_fd;
    out_fd = l.writer.out;
    l.write_asked = false;
  }
  // A failed write loses the entries for this sink only; nothing to report to.
  if (!console.empty()) base::WriteAll(console_fd, console).IgnoreError();
  if (!out.empty()) base::WriteAll(out_fd, out).IgnoreError();
}

// The writer thread of a logger with a delay: once an entry is kept, waits
// the delay (or until kWriteAt is reached) and writes the batch.
[[noreturn]] void WriterLoop(Logger& l) {
  for (;;) {
    {
      base::MutexLock lock(&l.mu);
      while (l.to_console.empty() && l.to_out.empty()) l.kept_cv.Wait();
      // The delay may change meanwhile: the deadline is read again after
      // every wakeup.
      while (!l.write_asked && l.delay.count() > 0 &&
             std::chrono::steady_clock::now() < l.kept_since + l.delay) {
        l.kept_cv.WaitUntil(l.kept_since + l.delay);
      }
    }
    base::MutexLock writing(&l.write_mu);
    WriteKept(l);
  }
}

// A change of sink (LogInit) holds l.write_mu as well and has written what
// was kept for the old one.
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
  KeepEntryLocked(l, fmt::format("Немогу создать файл ({}) для логов: open {}: {}\t"
                                 "Вывод логов только в консоль!\n",
                                 file, file, std::strerror(err)));
}

// Keeps `entry` and writes it now unless a delay lets it wait.
void Log(std::string_view entry) {
  Logger& l = TheLogger();
  {
    base::MutexLock lock(&l.mu);
    if (!l.initialised) InitLocked(l, kLogTimeFormat, "", false);
    const bool was_empty = l.to_console.empty() && l.to_out.empty();
    KeepEntryLocked(l, entry);
    const size_t kept = l.to_console.size() + l.to_out.size();
    if (l.delay.count() > 0 && kept < kKeepAtMost) {
      if (was_empty) {
        l.kept_since = std::chrono::steady_clock::now();
        l.kept_cv.Signal();  // starts the writer's clock
      }
      if (!l.write_asked && kept >= kWriteAt) {
        l.write_asked = true;
        l.kept_cv.Signal();
      }
      return;
    }
  }
  base::MutexLock writing(&l.write_mu);
  WriteKept(l);
}

}  // namespace

void LogInit(const std::string& format, const std::string& file, bool dublicate) {
  Logger& l = TheLogger();
  base::MutexLock writing(&l.write_mu);
  WriteKept(l);  // entries kept so far belong to the old sink
  {
    base::MutexLock lock(&l.mu);
    InitLocked(l, format, file, dublicate);
  }
  WriteKept(l);  // the fallback entry of a file that could not be opened
}

void LogWrite(std::string_view text) {
  std::string entry(text);
  entry.push_back('\n');
  Log(entry);
}

void LogFatal(std::string_view text) {
  std::string entry(text);
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');
  Log(entry);
  LogFlush();
  std::fflush(nullptr);
  std::_Exit(1);
}

void LogSetFlushDelay(std::chrono::milliseconds delay) {
  Logger& l = TheLogger();
  bool start = false;
  {
    base::MutexLock lock(&l.mu);
    l.delay = delay;
    start = delay.count() > 0 && !l.writer_started;
    if (start) l.writer_started = true;
    l.kept_cv.Signal();
  }
  if (start) {
    // Signals are for the program's own threads: the writer starts with
    // every one blocked, whenever it is started.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([&l] { WriterLoop(l); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  if (delay.count() == 0) LogFlush();
}

void LogFlush() {
  Logger& l = TheLogger();
  base::MutexLock writing(&l.write_mu);
  WriteKept(l);
}

void LogSetConsoleFdForTest(int fd) {
  Logger& l = TheLogger();
  base::MutexLock writing(&l.write_mu);
  WriteKept(l);
  base::MutexLock lock(&l.mu);
  l.console_fd = fd;
}

}  // namespace lib
