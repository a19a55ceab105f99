// Build identity shared by the two services: the short source revision and
// the build time, fixed when the program is built. Immutable; thread-safe.
#ifndef VELTO_VERSION_VERSION_H_
#define VELTO_VERSION_VERSION_H_

namespace version {

// Short source revision, or a fallback text when built outside a git tree.
extern const char* const Version;
// Build time as "YYYY-MM-DD HH:MM".
extern const char* const Build;

// If argv[1] is exactly "version": prints "version: %s\nbuild: %s\n" to
// standard output and returns true. Otherwise prints nothing, returns false.
bool PrintVersion(int argc, const char* const* argv);

}  // namespace version

#endif  // VELTO_VERSION_VERSION_H_
