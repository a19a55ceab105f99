// GateSlots: a bound on gate calls running at once, handed out in order.
//
// A caller takes a slot before its call and gives it back after; when all
// are taken, callers queue and get theirs in the order they asked, so a
// burst of calls cannot starve an early one. A slot given back goes straight
// to the first waiter, which alone is woken: thousands of waiters cost no
// more than one. The bound may be changed at any time; a lower bound takes
// effect as slots come back.
//
// Thread-safe: one lock guards the counters and the queue; nothing blocks
// while holding it except the waits themselves.
#ifndef VELTO_SERVER_GATE_SLOTS_H_
#define VELTO_SERVER_GATE_SLOTS_H_

#include <cstddef>
#include <deque>

#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"

namespace server {

class GateSlots {
 public:
  explicit GateSlots(size_t limit) : limit_(limit < 1 ? 1 : limit) {}
  GateSlots(const GateSlots&) = delete;
  GateSlots& operator=(const GateSlots&) = delete;

  void SetLimit(size_t limit) EXCLUDES(mu_);
  void Acquire() EXCLUDES(mu_);
  void Release() EXCLUDES(mu_);
  size_t InUseForTest() EXCLUDES(mu_);
  size_t WaitingForTest() EXCLUDES(mu_);

  // Holds one slot for its lifetime.
  class Hold {
   public:
    explicit Hold(GateSlots& slots) : slots_(slots) { slots_.Acquire(); }
    ~Hold() { slots_.Release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    GateSlots& slots_;
  };

 private:
  // One waiting caller, on its own stack.
  struct Waiter {
    explicit Waiter(base::Mutex* mu) : cv(mu) {}
    base::CondVar cv;
    bool granted = false;
  };
  // Hands free slots to the first waiters.
  void GrantLocked() REQUIRES(mu_);

  base::Mutex mu_;
  size_t limit_ GUARDED_BY(mu_);
  size_t in_use_ GUARDED_BY(mu_) = 0;  // slots held, granted ones included
  std::deque<Waiter*> waiting_ GUARDED_BY(mu_);
};

}  // namespace server

#endif  // VELTO_SERVER_GATE_SLOTS_H_
