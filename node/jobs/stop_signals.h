// Stop handlers of jobs: every job whose launcher has run installs one. When
// SIGTERM or SIGQUIT arrives, every handler installed so far runs at once on
// a thread of its own (it re-sends its job's result unless the job was
// cancelled); once every handler is done, or 45 s after the signal when one
// is still blocked, the last `after_all` given runs (the removal of the
// .canceled marks, which no handler may see before it has decided) and the
// service ends.
// Before the first handler is installed the two signals keep their default
// effect.
//
// Install is safe from any thread. The signal is caught by an
// async-signal-safe handler that only wakes the dispatcher thread, which
// the process-wide handler table owns.
#ifndef VELTO_NODE_JOBS_STOP_SIGNALS_H_
#define VELTO_NODE_JOBS_STOP_SIGNALS_H_

#include <functional>

namespace node {

void InstallStopHandler(std::function<void()> handler, std::function<void()> after_all = {});

// Ends the service: the closing log line, then exit status 0 without
// running static destructors under the other threads.
[[noreturn]] void StopService();

}  // namespace node

#endif  // VELTO_NODE_JOBS_STOP_SIGNALS_H_
