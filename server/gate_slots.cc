#include "server/gate_slots.h"

namespace server {

void GateSlots::SetLimit(size_t limit) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = limit < 1 ? 1 : limit;
  }
  cv_.notify_all();
}

void GateSlots::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return ticket == serving_ && in_use_ < limit_; });
  ++in_use_;
  ++serving_;
  lock.unlock();
  // The next ticket may fit as well.
  cv_.notify_all();
}

void GateSlots::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --in_use_;
  }
  cv_.notify_all();
}

size_t GateSlots::InUseForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  return in_use_;
}

}  // namespace server
