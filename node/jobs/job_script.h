// Turning a job's text into its script: the system placeholders replaced by
// configuration values, the job's parameter lines turned into shell
// assignments ahead of the commands, and the check that a job identifier is
// fit to become a file name in the run directory.
//
// Parameter values come from outside; each is written between double quotes
// with every character the shell would still interpret there escaped, so a
// value is always a literal string. Stateless; safe from any thread.
#ifndef VELTO_NODE_JOBS_JOB_SCRIPT_H_
#define VELTO_NODE_JOBS_JOB_SCRIPT_H_

#include <optional>
#include <string>
#include <string_view>

namespace node {

// The values that stand in for the system placeholders, in placeholder order.
struct SystemValues {
  std::string local_mirror_storage;  // %SYSTEM_VELTO_LOCAL_MIRROR_STORAGE%
  std::string server_address;        // %SYSTEM_VELTO_SERVER_ADDRESS%
  std::string root;                  // %SYSTEM_VELTO_ROOT%
  std::string config;                // %SYSTEM_VELTO_CONFIG%
};

struct JobScript {
  std::string text;    // assignments followed by the replaced commands
  std::string params;  // "NAME = value;;\n" per placeholder, for "statusjob"
};

JobScript BuildJobScript(const SystemValues& sys, std::string_view commands,
                         std::string_view param_lines);

// One parameter line ("%NAME% = value;;") as `NAME="value"\n`, or nothing
// when the line names no usable variable or carries no value.
std::optional<std::string> AssignmentLine(std::string_view piece);

// False for identifiers that could leave the run directory or clash with
// its entries: empty, ".", "..", or holding '/', '\\' or NUL.
bool IsSafeJobId(std::string_view id);

}  // namespace node

#endif  // VELTO_NODE_JOBS_JOB_SCRIPT_H_
