#include "server/gate_slots.h"

namespace server {

void GateSlots::SetLimit(size_t limit) {
  {
    base::MutexLock l(&mu_);
    limit_ = limit < 1 ? 1 : limit;
  }
  cv_.SignalAll();
}

void GateSlots::Acquire() {
  {
    base::MutexLock l(&mu_);
    const uint64_t ticket = next_ticket_++;
    while (ticket != serving_ || in_use_ >= limit_) cv_.Wait();
    ++in_use_;
    ++serving_;
  }
  // The next ticket may fit as well.
  cv_.SignalAll();
}

void GateSlots::Release() {
  {
    base::MutexLock l(&mu_);
    --in_use_;
  }
  cv_.SignalAll();
}

size_t GateSlots::InUseForTest() {
  base::MutexLock l(&mu_);
  return in_use_;
}

}  // namespace server
