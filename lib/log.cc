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
#include <span>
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
  // The time prefix of the second stamp_second, in writer.time_format: a
  // stream of entries formats it once a second, not once an entry.
  std::time_t stamp_second GUARDED_BY(mu) = -1;
  std::string stamp GUARDED_BY(mu);
  // Entries not yet written, for the console and for the sink when that is
  // a file (console-only entries stay in to_console, in order).
  std::string to_console GUARDED_BY(mu);
  std::string to_out GUARDED_BY(mu);
  std::chrono::milliseconds delay GUARDED_BY(mu){0};
  std::chrono::steady_clock::time_point kept_since GUARDED_BY(mu);  // oldest kept entry came
  bool writer_started GUARDED_BY(mu) = false;
  bool write_asked GUARDED_BY(mu) = false;  // kWriteAt reached: no more waiting
  // Emptied buffers of the last write, swapped in for the next entries so
  // that kept entries do not grow a new buffer for every batch.
  std::string spare_console GUARDED_BY(write_mu);
  std::string spare_out GUARDED_BY(write_mu);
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

// The time prefix for now, formatted again only when the second changed.
const std::string& StampLocked(Logger& l) REQUIRES(l.mu) {
  std::time_t now = std::time(nullptr);
  if (now != l.stamp_second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, l.writer.time_format.c_str(), &tm);
    l.stamp.assign(buf, n);
    l.stamp_second = now;
  }
  return l.stamp;
}

// How an entry ends: LogWrite always adds a line feed, LogFatal only where
// the text lacks one.
enum class LineFeed { kAlways, kIfMissing };

// Appends one entry, stamped, to what is kept for each sink: `prefix`, then
// `text`, then the line feed `lf` asks for.
void KeepEntryLocked(Logger& l, std::string_view prefix, std::string_view text, LineFeed lf)
    REQUIRES(l.mu) {
  const std::string& stamp = StampLocked(l);
  const bool add_lf = lf == LineFeed::kAlways || (prefix.empty() && text.empty()) ||
                      (text.empty() ? prefix.back() : text.back()) != '\n';
  auto append = [&](std::string& to) {
    to.append(stamp);
    to.append(prefix);
    to.append(text);
    if (add_lf) to.push_back('\n');
  };
  if (l.writer.dublicate) {
    l.to_console.push_back('\r');
    append(l.to_console);
  }
  append(l.writer.out == STDOUT_FILENO ? l.to_console : l.to_out);
}

// Writes everything kept so far.
void WriteKept(Logger& l) REQUIRES(l.write_mu) EXCLUDES(l.mu) {
  std::string& console = l.spare_console;
  std::string& out = l.spare_out;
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
  for (std::string* s : {&console, &out}) {
    s->clear();
    if (s->capacity() > 2 * kKeepAtMost) std::string().swap(*s);  // after a burst
  }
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
  l.stamp_second = -1;  // the layout may have changed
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
  KeepEntryLocked(l, "",
                  fmt::format("Немогу создать файл ({}) для логов: open {}: {}\t"
                              "Вывод логов только в консоль!",
                              file, file, std::strerror(err)),
                  LineFeed::kAlways);
}

// Keeps one entry per text (`prefix` before each), in order, and writes
// them now unless a delay lets them wait. The lock is taken once for up to
// kWriteAt bytes of entries, so a long run of them holds other threads back
// no longer than a full buffer takes to fill, and memory stays bounded as
// for single entries.
void Log(std::string_view prefix, std::span<const std::string_view> texts, LineFeed lf) {
  // `texts` is never empty: every caller has at least one entry.
  Logger& l = TheLogger();
  size_t next = 0;
  do {
    bool write_now = true;
    {
      base::MutexLock lock(&l.mu);
      if (!l.initialised) InitLocked(l, kLogTimeFormat, "", false);
      const bool was_empty = l.to_console.empty() && l.to_out.empty();
      const size_t kept_before = l.to_console.size() + l.to_out.size();
      size_t kept = kept_before;
      do {
        KeepEntryLocked(l, prefix, texts[next], lf);
        ++next;
        kept = l.to_console.size() + l.to_out.size();
      } while (next < texts.size() && kept - kept_before < kWriteAt);
      if (l.delay.count() > 0 && kept < kKeepAtMost) {
        write_now = false;
        if (was_empty) {
          l.kept_since = std::chrono::steady_clock::now();
          l.kept_cv.Signal();  // starts the writer's clock
        }
        if (!l.write_asked && kept >= kWriteAt) {
          l.write_asked = true;
          l.kept_cv.Signal();
        }
      }
    }
    if (write_now) {
      base::MutexLock writing(&l.write_mu);
      WriteKept(l);
    }
  } while (next < texts.size());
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

void LogWrite(std::string_view text) { Log("", {&text, 1}, LineFeed::kAlways); }

void LogWriteEach(std::string_view prefix, std::span<const std::string_view> texts) {
  if (!texts.empty()) Log(prefix, texts, LineFeed::kAlways);
}

void LogFatal(std::string_view text) {
  Log("", {&text, 1}, LineFeed::kIfMissing);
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
