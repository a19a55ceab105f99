// Process-wide log: every entry is one line prefixed with the local time as
// "[DD.MM.YYYY HH:MM:SS] ". Console only until LogInit names a file; then
// each entry goes to the file and, with dublicate set, also to the console
// preceded by "\r" so it overwrites progress dots on the current line.
//
// Entries are written at once unless LogSetFlushDelay has set a delay: then
// they are kept in memory and written together at most that long after the
// first of them, or as soon as 64 KiB are kept, by a writer thread of the
// logger, so that a stream of entries costs no write per entry. LogFatal and
// LogFlush write whatever is kept before they return.
//
// Thread-safe: entries from any thread are appended whole and in order under
// the logger's lock, the console copy and the file copy of an entry
// together; the writes themselves happen outside it, one batch at a time.
// LogInit is meant for start-up, before other threads log.
#ifndef VELTO_LIB_LOG_H_
#define VELTO_LIB_LOG_H_

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/status.h"

namespace lib {

// strftime layout of the time prefix.
inline constexpr const char* kLogTimeFormat = "[%d.%m.%Y %H:%M:%S] ";

// (Re)configures the logger; an empty `file` means console only. A file that
// cannot be opened is reported as an entry and logging stays on the console.
void LogInit(const std::string& format, const std::string& file, bool dublicate);

// Writes `text` plus one line feed as one entry (the line feed is always
// added, even after a text that ends with one).
void LogWrite(std::string_view text);

// Writes one entry per element of `texts`: `prefix`, the text and one line
// feed, as LogWrite would for each, one after another. Cheaper than one LogWrite each: no string is
// built per entry and the logger's lock is taken once for many.
void LogWriteEach(std::string_view prefix, std::span<const std::string_view> texts);

template <typename... Args>
void LogWritef(fmt::format_string<Args...> f, Args&&... args) {
  LogWrite(fmt::format(f, std::forward<Args>(args)...));
}

// Writes `text` as one entry (adding a line feed only when it lacks one) and
// ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view text);

// Keeps entries for at most `delay` before writing them; zero (the default)
// writes every entry before LogWrite returns.
void LogSetFlushDelay(std::chrono::milliseconds delay);

// Writes every kept entry now. Programs call it before they end the process
// without LogFatal.
void LogFlush();

// Test-only: the console descriptor the logger writes to (default 1).
void LogSetConsoleFdForTest(int fd);

}  // namespace lib

#endif  // VELTO_LIB_LOG_H_
