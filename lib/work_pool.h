// WorkPool: a few long-lived threads that run short pieces of work for
// callers who wait for them, such as the processor-bound steps of TLS
// handshakes.
//
// Why not a thread per piece: a thread that ends after a handshake gives its
// deep stack and malloc cache back, but starting and ending thousands of them
// a second (stacks mapped and unmapped, OpenSSL's per-thread state built and
// torn down each time) costs more than the work. The pool's threads keep that
// state, so only they carry it, and the number of them bounds how many
// handshakes contend for OpenSSL's locks at once.
//
// Ownership: a pool owns its threads, which never end; a pool is therefore
// made once and never destroyed (Shared() gives the process's one). Threads
// are started on demand, up to the limit. Thread-safety: Run is safe from
// any thread; it must not be called from a pool thread.
#ifndef VELTO_LIB_WORK_POOL_H_
#define VELTO_LIB_WORK_POOL_H_

#include <cstddef>
#include <deque>
#include <functional>

#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"

namespace lib {

class WorkPool {
 public:
  WorkPool(size_t max_threads, size_t stack_size);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // One thread per processor, each with a 256 KiB stack.
  static WorkPool& Shared();

  // Runs `fn` on one of the pool's threads and returns once it has run;
  // pieces wait their turn in order. When no thread can be started at all,
  // `fn` runs on the caller.
  void Run(const std::function<void()>& fn) EXCLUDES(mu_);

 private:
  struct Job;
  void Loop() EXCLUDES(mu_);

  const size_t max_threads_;
  const size_t stack_size_;
  base::Mutex mu_;
  base::CondVar work_cv_{&mu_};  // signalled when a job is queued
  std::deque<Job*> jobs_ GUARDED_BY(mu_);
  size_t threads_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
};

}  // namespace lib

#endif  // VELTO_LIB_WORK_POOL_H_
