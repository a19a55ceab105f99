#include "lib/work_pool.h"

#include <algorithm>
#include <thread>

#include "lib/tcp_server.h"

namespace lib {

struct WorkPool::Job {
  explicit Job(const std::function<void()>* f, base::Mutex* mu) : fn(f), done_cv(mu) {}
  const std::function<void()>* fn;
  bool done = false;  // guarded by the pool's mu_
  base::CondVar done_cv;
};

WorkPool::WorkPool(size_t max_threads, size_t stack_size)
    : max_threads_(std::max<size_t>(max_threads, 1)), stack_size_(stack_size) {}

WorkPool& WorkPool::Shared() {
  // Never destroyed: its threads outlive every static destructor.
  static WorkPool* pool = new WorkPool(std::thread::hardware_concurrency(), 256 * 1024);
  return *pool;
}

void WorkPool::Run(const std::function<void()>& fn) {
  Job job(&fn, &mu_);
  mu_.Lock();
  jobs_.push_back(&job);
  // A new thread only when the idle ones cannot take every queued job.
  const bool start = jobs_.size() > idle_ && threads_ < max_threads_;
  if (start) {
    ++threads_;
  } else {
    work_cv_.Signal();
  }
  mu_.Unlock();
  if (start && !SpawnDetached([this] { Loop(); }, stack_size_).ok()) {
    mu_.Lock();
    --threads_;
    // With no thread at all, nobody would take it: it runs here.
    auto it = std::find(jobs_.begin(), jobs_.end(), &job);
    const bool here = threads_ == 0 && it != jobs_.end();
    if (here) jobs_.erase(it);
    mu_.Unlock();
    if (here) {
      fn();
      return;
    }
  }
  mu_.Lock();
  while (!job.done) job.done_cv.Wait();
  mu_.Unlock();
}

void WorkPool::Loop() {
  mu_.Lock();
  while (true) {
    while (jobs_.empty()) {
      ++idle_;
      work_cv_.Wait();
      --idle_;
    }
    Job* job = jobs_.front();
    jobs_.pop_front();
    mu_.Unlock();
    (*job->fn)();
    mu_.Lock();
    job->done = true;
    job->done_cv.Signal();
  }
}

}  // namespace lib
