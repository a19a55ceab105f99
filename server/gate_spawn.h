// Starting gate programs as child processes.
//
// A gate child is started with posix_spawn, directly and without a shell,
// with the three given descriptors as its standard streams and the signal
// mask and dispositions of a fresh process. It is waited for through the
// GateChild that StartGateChild returns, on the caller's thread.
//
// Spawning from a process that holds thousands of connections and threads
// is slow: the child gets a copy of the whole descriptor table and closes
// every entry again at exec, and each thread adds to the cost. StartGateHelper therefore forks,
// once, while the process is still small and single-threaded, a helper process that spawns on
// request: descriptors travel to it over a Unix socket and the wait status comes back on a per-call
// socket. The request carries the caller's environment; the working directory is the one the
// process had when the helper started (the server never changes it). When there is no helper, or it
// cannot be reached, children are spawned directly.
//
// Thread-safe: any number of threads may start and wait for children at
// once. StartGateHelper must be called while the process has one thread.
// Inside the helper, up to 8 spawner threads take requests (one at a time
// off the socket) and one thread reaps; its table of children is guarded by
// one lock under which both reaping and registering happen.
#ifndef VELTO_SERVER_GATE_SPAWN_H_
#define VELTO_SERVER_GATE_SPAWN_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/base/status.h"
#include "lib/base/unique_fd.h"

namespace server {

base::Status StartGateHelper();

// When a started helper is used: by default only once the process holds
// many descriptors (the helper's round trip costs more than it saves in a
// small process); tests and benchmarks force either way.
enum class GateHelperUse { kAuto, kAlways, kNever };
void UseGateHelperForTest(GateHelperUse use);
// Test-only: the helper's process id, or -1 without one.
pid_t GateHelperPidForTest();

class GateChild {
 public:
  static GateChild Direct(pid_t pid, std::string program);
  static GateChild ViaHelper(base::UniqueFd reply, std::string program);

  // Ok for exit status 0; "exit status N", "signal: NAME", or the failure
  // to start the program otherwise.
  [[nodiscard]] base::Status Wait();

 private:
  pid_t pid_ = -1;
  base::UniqueFd reply_;
  std::string program_;
};

// /dev/null for reading and for writing, opened once per process.
int NullIn();
int NullOut();

// `in`, `out` and `err` stay owned by the caller, who closes its copies
// once this returns. `env`: entries "NAME=value" that replace the server's
// own variable of that name in the child, or a bare "NAME" that removes it.
base::Result<GateChild> StartGateChild(const std::string& program,
                                       const std::vector<std::string>& args, int in, int out,
                                       int err, const std::vector<std::string>& env = {});

}  // namespace server

#endif  // VELTO_SERVER_GATE_SPAWN_H_
