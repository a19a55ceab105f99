// GateSlots: a bound on gate calls running at once, handed out in order.
//
// A caller takes a slot before its call and gives it back after; when all
// are taken, callers wait and get theirs in the order they asked (a ticket
// queue), so a burst of calls cannot starve an early one. The bound may be
// changed at any time; a lower bound takes effect as slots come back.
//
// Thread-safe: one lock guards the counters; nothing blocks while holding
// it except the wait itself.
#ifndef VELTO_SERVER_GATE_SLOTS_H_
#define VELTO_SERVER_GATE_SLOTS_H_

#include <cstddef>
#include <cstdint>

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
  base::Mutex mu_;
  base::CondVar cv_{&mu_};
  size_t limit_ GUARDED_BY(mu_);
  size_t in_use_ GUARDED_BY(mu_) = 0;
  uint64_t next_ticket_ GUARDED_BY(mu_) = 0;  // the ticket the next caller gets
  uint64_t serving_ GUARDED_BY(mu_) = 0;      // the oldest ticket still waiting
};

}  // namespace server

#endif  // VELTO_SERVER_GATE_SLOTS_H_
