#include "glimra/proxy/viewer_sessions.h"

namespace glimra {

void ViewerSessions::Arrived() {
  std::unique_ptr<FirstConnectionTimer> stopped;
  {
    base::MutexLock l(&mu_);
    ++arriving_;
    stopped = TakeTimerLocked();
  }
}

void ViewerSessions::Failed() {
  base::MutexLock l(&mu_);
  --arriving_;
  MaybeArmLocked();
}

void ViewerSessions::Started() {
  base::MutexLock l(&mu_);
  --arriving_;
  ++live_;
}

void ViewerSessions::Ended(EndCause cause) {
  bool last = false;
  {
    base::MutexLock l(&mu_);
    --live_;
    if (live_ == 0) none_live_.SignalAll();
    last = live_ == 0 && arriving_ == 0 && !ending_;
    if (cause == EndCause::kViewer) MaybeArmLocked();
  }
  // The target of the last session is gone: nothing is left to show.
  if (last && cause == EndCause::kTarget && options_.end_process) options_.end_process(2);
}

int ViewerSessions::Live() const {
  base::MutexLock l(&mu_);
  return live_;
}

void ViewerSessions::BeginEnding() {
  // The idle timer stays: the end may be its own doing, on its own thread,
  // and a timer that fires now only asks again for the end under way.
  base::MutexLock l(&mu_);
  ending_ = true;
}

bool ViewerSessions::WaitNoneLive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock l(&mu_);
  while (live_ > 0) {
    if (!none_live_.WaitUntil(deadline)) return live_ == 0;
  }
  return true;
}

void ViewerSessions::MaybeArmLocked() {
  if (!options_.idle_timer || ending_ || live_ > 0 || arriving_ > 0 || idle_) return;
  idle_ =
      std::make_unique<FirstConnectionTimer>(options_.idle_timeout, [end = options_.end_process] {
        if (end) end(0);
      });
}

}  // namespace glimra
