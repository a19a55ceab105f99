// The web application's gate: a program run as a child process, or, for a
// gate command naming FastCGI pools, a request to one of them (gate_fcgi.h).
//
// Spawned gates run at most SetGateMax at once (default DefaultGateMax);
// further calls wait in the order they came. A gate that cannot start for
// lack of descriptors or processes is started again after a pause.
//
// The gate program is started directly (posix_spawn, no shell) in the
// server's working directory and environment, with standard input on
// /dev/null and the signal mask and dispositions of a fresh process (the
// server blocks its stop signals in every thread). Every call waits for the
// child on the calling thread; nothing is shared between calls, so all
// functions here are safe from any thread.
//
// Interface for the command channel's gate jobs:
//   base::Status server::RunGateJob(const std::string& program,
//                                   const std::vector<std::string>& args,
//                                   int stdout_fd);
// stdout goes to `stdout_fd` (the caller opens and closes the job log),
// stdin and stderr to /dev/null; returns the failure to start, the
// "exit status N" of a non-zero exit or the signal that killed it.
#ifndef VELTO_SERVER_GATE_H_
#define VELTO_SERVER_GATE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "lib/base/status.h"

namespace server {

struct GateResult {
  std::string output;   // everything the child wrote on standard output
  base::Status status;  // ok only for a child that started and exited 0
};

// Runs `program` with `args`, collects its standard output, reads and drops
// its standard error at the same time (a chatty child never blocks on a full
// pipe), and waits for it.
// `env` as for StartGateChild.
GateResult RunGateCaptured(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {});

base::Status RunGateJob(const std::string& program, const std::vector<std::string>& args,
                        int stdout_fd);

size_t DefaultGateMax();
void SetGateMax(size_t max_spawned);

// Hands one base64 payload to the gate as "message receive B" and logs the
// command line, the gate's output and any failure. `env` reaches a spawned
// gate as its environment (as for StartGateChild) and a FastCGI gate as
// request parameters.
void SendToPHP(const std::string& gate_cmd, const std::string& base64_message,
               const std::vector<std::string>& env = {});

}  // namespace server

#endif  // VELTO_SERVER_GATE_H_
