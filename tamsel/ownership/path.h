// Lexical path helpers: cleaning, joining and splitting slash-separated
// paths without touching the file system.
//
// Stateless; safe from any thread.
#ifndef VELTO_TAMSEL_OWNERSHIP_PATH_H_
#define VELTO_TAMSEL_OWNERSHIP_PATH_H_

#include <string>
#include <string_view>

namespace tamsel {

// The shortest equivalent path: no doubled slashes, no "." elements, ".."
// folded into the element before it where there is one, no trailing slash.
// An empty path becomes ".".
std::string CleanPath(std::string_view path);

// CleanPath(dir + "/" + name); an empty dir gives CleanPath(name).
std::string JoinPath(std::string_view dir, std::string_view name);

// Appends the path of `name` inside the directory `dir` (a cleaned path) to
// `out`: an empty `dir` or "." adds `name` alone, so a bare path stays as
// it is.
void AppendChildPath(std::string& out, std::string_view dir, std::string_view name);

// Everything before the last element ("." when there is none), cleaned.
std::string DirOf(std::string_view path);

// The last element after cleaning ("/" for the root, "." for an empty path).
std::string BaseOf(std::string_view path);

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_PATH_H_
