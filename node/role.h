// The node's current role: the kernel command-line parameter
// ORVANE_VELTO_CONFIG names a file below the velto root whose text is sent
// in every registration.
//
// Stateless; safe from any thread.
#ifndef VELTO_NODE_ROLE_H_
#define VELTO_NODE_ROLE_H_

#include <optional>
#include <string>
#include <string_view>

namespace node {

inline constexpr char kRoleParameter[] = "ORVANE_VELTO_CONFIG";
inline constexpr char kNoRole[] = "[]";
inline constexpr char kCmdlinePath[] = "/proc/cmdline";

// The value of the first token of `cmdline` (tokens split at every single
// blank) that splits at "=" into exactly the role parameter and a value;
// the value with surrounding white space removed. Nothing when no token
// names the role.
std::optional<std::string> RoleFromCmdline(std::string_view cmdline);

// The role file's whole text, or "[]" when the command line cannot be read,
// names no role, or the file is missing or unreadable (each logged).
std::string CurrentRoleConfig(const std::string& root_path,
                              const std::string& cmdline_path = kCmdlinePath);

}  // namespace node

#endif  // VELTO_NODE_ROLE_H_
