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

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace server {

class GateSlots {
 public:
  explicit GateSlots(size_t limit) : limit_(limit < 1 ? 1 : limit) {}
  GateSlots(const GateSlots&) = delete;
  GateSlots& operator=(const GateSlots&) = delete;

  void SetLimit(size_t limit);
  void Acquire();
  void Release();
  size_t InUseForTest();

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
  std::mutex mu_;
  std::condition_variable cv_;
  size_t limit_;         // guarded by mu_
  size_t in_use_ = 0;    // guarded by mu_
  uint64_t next_ticket_ = 0;  // guarded by mu_: the ticket the next caller gets
  uint64_t serving_ = 0;      // guarded by mu_: the oldest ticket still waiting
};

}  // namespace server

#endif  // VELTO_SERVER_GATE_SLOTS_H_
