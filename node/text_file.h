// Small helpers for reading the text files of /proc, /sys and /etc.
// Stateless; safe from any thread.
#ifndef VELTO_NODE_TEXT_FILE_H_
#define VELTO_NODE_TEXT_FILE_H_

#include <optional>
#include <string>
#include <string_view>

namespace node {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadTextFile(const std::string& path);
// The file with surrounding white space removed; empty when unreadable.
std::string ReadTrimmed(const std::string& path);
std::string TrimSpace(std::string_view s);

}  // namespace node

#endif  // VELTO_NODE_TEXT_FILE_H_
