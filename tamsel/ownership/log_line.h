// The tool's diagnostic lines: "YYYY/MM/DD HH:MM:SS text" on standard error.
//
// Each line goes out with one write, so lines from concurrent walk tasks may
// come in any order but are never mixed. Stateless; safe from any thread.
#ifndef VELTO_TAMSEL_OWNERSHIP_LOG_LINE_H_
#define VELTO_TAMSEL_OWNERSHIP_LOG_LINE_H_

#include <string_view>

namespace tamsel {

// Writes one stamped line (local time) to standard error.
void LogLine(std::string_view text);

// Writes one stamped line and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_LOG_LINE_H_
