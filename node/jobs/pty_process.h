// ProcessOps: the operating-system services that job execution and
// cancellation need (start a program under a new pseudo-terminal, wait for
// it, ask a process's executable name, kill a process), behind a small
// interface so that tests can stand in for them.
//
// SystemProcessOps is the real one. It keeps no state of its own and is safe
// from any thread; the descriptors it hands out belong to the caller.
#ifndef VELTO_NODE_JOBS_PTY_PROCESS_H_
#define VELTO_NODE_JOBS_PTY_PROCESS_H_

#include <memory>
#include <string>
#include <vector>

#include "lib/base/status.h"
#include "lib/base/unique_fd.h"

namespace node {

struct PtyChild {
  int pid = 0;
  // Master side of the child's terminal; reads end when the child and all
  // its descendants have closed the slave side.
  base::UniqueFd master;
};

class ProcessOps {
 public:
  virtual ~ProcessOps() = default;
  // Starts `path` with `args` (argv[1..]) in a new session whose standard
  // streams and controlling terminal are a new pseudo-terminal.
  virtual base::Result<PtyChild> StartInPty(const std::string& path,
                                            const std::vector<std::string>& args) = 0;
  // Waits for a child started by StartInPty. Ok only for exit status 0;
  // otherwise "exit status N" or "signal: NAME".
  virtual base::Status Wait(int pid) = 0;
  // Executable name of a live process, empty when there is none (a zombie
  // counts as gone: it no longer runs anything).
  virtual std::string ProcessName(int pid) = 0;
  virtual void Kill(int pid) = 0;
};

std::shared_ptr<ProcessOps> SystemProcessOps();

// Copies everything the terminal outputs to `out_fd` until the terminal
// reports the end of output.
void CopyTerminalOutput(int master_fd, int out_fd);

}  // namespace node

#endif  // VELTO_NODE_JOBS_PTY_PROCESS_H_
