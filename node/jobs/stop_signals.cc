#include "node/jobs/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/syscall.h"
#include "lib/log.h"

namespace node {
namespace {

// How long a stop waits for the handlers' re-sends (each ends with the
// 15 s pause before "getjob"); the service unit allows 60 s.
constexpr std::chrono::seconds kStopGrace{45};

// Stop handlers waiting for the next SIGTERM/SIGQUIT.
class StopSignals {
 public:
  static StopSignals& Get() {
    static StopSignals* s = new StopSignals();
    return *s;
  }

  void Install(std::function<void()> handler, std::function<void()> after_all) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    // A forked copy of the process has no dispatcher thread, and the jobs
    // of the handlers it inherited are not its own.
    if (owner_ != getpid()) {
      armed_.clear();
      Start();
    }
    armed_.push_back(std::move(handler));
    if (after_all) after_all_ = std::move(after_all);
  }

 private:
  static void OnSignal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t ignored = write(wake_fd_, &b, 1);
    (void)ignored;
    errno = saved;
  }

  // Once per process (a forked copy starts its own).
  void Start() REQUIRES(mu_) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
      lib::LogWrite(base::Status::FromErrno("pipe", errno).message());
      return;
    }
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = p[1];
    int read_fd = p[0];
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    owner_ = getpid();
    std::thread([this, read_fd] { Dispatch(read_fd); }).detach();
  }

  // Handlers still running after a stop signal.
  struct Running {
    base::Mutex mu;
    base::CondVar done{&mu};
    size_t left GUARDED_BY(mu) = 0;
  };

  // Waits for the first signal, runs every handler at once and ends the
  // process when all are done or the grace time is over. A handler blocked
  // on a dead link must not hold the stop up for ever; a handler that has
  // nothing to send must not end the others' re-sends early.
  void Dispatch(int read_fd) EXCLUDES(mu_) {
    unsigned char b;
    ssize_t n = base::RetryEintr([&] { return read(read_fd, &b, 1); });
    if (n <= 0) return;
    std::vector<std::function<void()>> run;
    std::function<void()> after_all;
    {
      base::MutexLock lock(&mu_);
      run.swap(armed_);
      after_all.swap(after_all_);
    }
    auto running = std::make_shared<Running>();
    {
      base::MutexLock lock(&running->mu);
      running->left = run.size();
    }
    for (auto& h : run) {
      std::thread([running, h = std::move(h)] {
        h();
        base::MutexLock lock(&running->mu);
        --running->left;
        running->done.SignalAll();
      }).detach();
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    {
      base::MutexLock lock(&running->mu);
      while (running->left > 0 && running->done.WaitUntil(deadline)) {
      }
    }
    if (after_all) after_all();
    StopService();
  }

  base::Mutex mu_;
  std::vector<std::function<void()>> armed_ GUARDED_BY(mu_);
  std::function<void()> after_all_ GUARDED_BY(mu_);
  pid_t owner_ GUARDED_BY(mu_) = 0;  // the process whose dispatcher thread runs
  // Written under mu_ before the handler is installed; the handler only
  // reads it, and a signal handler cannot take a lock.
  static inline int wake_fd_ = -1;
};

}  // namespace

void InstallStopHandler(std::function<void()> handler, std::function<void()> after_all) {
  StopSignals::Get().Install(std::move(handler), std::move(after_all));
}

void StopService() {
  lib::LogWrite("Остановка сервиса VeltoNode");
  fflush(stdout);
  _exit(0);
}

}  // namespace node
