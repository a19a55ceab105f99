// Process-wide log: every entry is one line prefixed with the local time as
// "[DD.MM.YYYY HH:MM:SS] ". Console only until LogInit names a file; then
// each entry goes to the file and, with dublicate set, also to the console
// preceded by "\r" so it overwrites progress dots on the current line.
//
// Thread-safe: entries from any thread are written one at a time under one
// lock, the console copy and the file write of an entry together. LogInit is
// meant for start-up, before other threads log.
#ifndef VELTO_LIB_LOG_H_
#define VELTO_LIB_LOG_H_

#include <fmt/format.h>

#include <cstddef>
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

template <typename... Args>
void LogWritef(fmt::format_string<Args...> f, Args&&... args) {
  LogWrite(fmt::format(f, std::forward<Args>(args)...));
}

// Writes `text` as one entry (adding a line feed only when it lacks one) and
// ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view text);

// Test-only: the console descriptor the logger writes to (default 1).
void LogSetConsoleFdForTest(int fd);

}  // namespace lib

#endif  // VELTO_LIB_LOG_H_
