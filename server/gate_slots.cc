#include "server/gate_slots.h"

namespace server {

void GateSlots::GrantLocked() {
  while (!waiting_.empty() && in_use_ < limit_) {
    Waiter* w = waiting_.front();
    waiting_.pop_front();
    ++in_use_;
    w->granted = true;
    w->cv.Signal();
  }
}

void GateSlots::SetLimit(size_t limit) {
  base::MutexLock l(&mu_);
  limit_ = limit < 1 ? 1 : limit;
  GrantLocked();
}

void GateSlots::Acquire() {
  base::MutexLock l(&mu_);
  if (waiting_.empty() && in_use_ < limit_) {
    ++in_use_;
    return;
  }
  Waiter me(&mu_);
  waiting_.push_back(&me);
  while (!me.granted) me.cv.Wait();
}

void GateSlots::Release() {
  base::MutexLock l(&mu_);
  --in_use_;
  GrantLocked();
}

size_t GateSlots::InUseForTest() {
  base::MutexLock l(&mu_);
  return in_use_;
}

size_t GateSlots::WaitingForTest() {
  base::MutexLock l(&mu_);
  return waiting_.size();
}

}  // namespace server
