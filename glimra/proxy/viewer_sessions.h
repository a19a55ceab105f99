// ViewerSessions: how many viewer sessions are live, and what the end of one
// means for the process.
//
// A session is one viewer with its own target connection. Whichever side
// ends first ends the session: the proxy closes the other side and reports
// the end here once. When the target ended the last live session, the
// process ends with status 2. When a viewer left the last one, the idle
// timer (if configured) gives the next viewer, a reload of the same page
// say, `idle_timeout` to arrive before the process ends with status 0.
//
// Threads: every method may be called from any thread; the counts and the
// timer are guarded by one mutex, and the end request runs outside it.
#ifndef VELTO_GLIMRA_PROXY_VIEWER_SESSIONS_H_
#define VELTO_GLIMRA_PROXY_VIEWER_SESSIONS_H_

#include <chrono>
#include <functional>
#include <memory>

#include "glimra/server/listeners.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"

namespace glimra {

class ViewerSessions {
 public:
  enum class EndCause { kViewer, kTarget };

  struct Options {
    // Asks for the end of the process with a status; may be empty.
    std::function<void(int status)> end_process;
    // Whether an idle timer runs after the last viewer left, and for how
    // long.
    bool idle_timer = false;
    std::chrono::milliseconds idle_timeout{0};
  };

  explicit ViewerSessions(Options options) : options_(std::move(options)) {}
  ViewerSessions(const ViewerSessions&) = delete;
  ViewerSessions& operator=(const ViewerSessions&) = delete;

  // A viewer is being joined to the target: the idle timer stops.
  void Arrived() EXCLUDES(mu_);
  // Its set-up failed before the session went live.
  void Failed() EXCLUDES(mu_);
  // Its session is live.
  void Started() EXCLUDES(mu_);
  // A live session ended (reported once per session).
  void Ended(EndCause cause) EXCLUDES(mu_);

  int Live() const EXCLUDES(mu_);

  // The process is ending: from now on no session end and no timer asks
  // for an end of its own.
  void BeginEnding() EXCLUDES(mu_);
  // Waits until no session is live or `timeout` has passed; true if none is.
  bool WaitNoneLive(std::chrono::milliseconds timeout) EXCLUDES(mu_);

 private:
  // Arms the idle timer when nothing is live or arriving.
  void MaybeArmLocked() REQUIRES(mu_);
  // The timer to drop (outside the lock: dropping joins its waiter).
  std::unique_ptr<FirstConnectionTimer> TakeTimerLocked() REQUIRES(mu_) { return std::move(idle_); }

  const Options options_;
  mutable base::Mutex mu_;
  base::CondVar none_live_{&mu_};
  bool ending_ GUARDED_BY(mu_) = false;
  int live_ GUARDED_BY(mu_) = 0;
  int arriving_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<FirstConnectionTimer> idle_ GUARDED_BY(mu_);
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_PROXY_VIEWER_SESSIONS_H_
