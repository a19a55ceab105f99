// The command channel: the web application's local connection. Every line
// is acknowledged with "all_ok\n", then forwarded unchanged to the first
// node whose identifier equals its "Address", or else taken as one of the
// gate jobs (velto check, host SSH, host VNC) and run to completion with the
// gate's output in a per-job log file.
//
// Threads: the callbacks run on the command connection's own thread, which
// also waits for the job it starts. Server::nodes is read under
// Server::nodes_mu only long enough to pick the target; the write to the
// node happens after the lock is released. The job helpers are stateless.
#ifndef VELTO_SERVER_COMMAND_CHANNEL_H_
#define VELTO_SERVER_COMMAND_CHANNEL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

inline constexpr std::string_view kCommandAck = "all_ok\n";

// What one command line asks for besides routing.
struct GateJob {
  std::vector<std::string> args;  // gate arguments, in order
  std::string log_name;           // file name inside the job log directory
  std::optional<std::string> announce;  // log line written before the run
};

// What the channel does with one command line, read from it once.
struct CommandPlan {
  // Its top-level "Address" when that is a string: the node to forward to.
  std::optional<std::string> address;
  // The first job of the job table whose keys are all present with their
  // JSON types; it runs only when no node takes the line. A job whose token
  // holds "/" comes with an empty log_name: it must not run.
  std::optional<GateJob> job;
};

CommandPlan PlanCommand(std::string_view line);

// Directory of the job logs: /www/veltos/var/log (moved by VELTO_WWW_ROOT
// in tests).
std::string JobLogDir();

}  // namespace server

#endif  // VELTO_SERVER_COMMAND_CHANNEL_H_
