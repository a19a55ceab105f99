#include "glimra/proxy/cmd/exit_routine.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "glimra/recorder/recorder.h"

namespace glimra {
namespace {

std::atomic<bool> g_ending{false};
// Written once before any thread that may end the process starts.
std::function<void()>* g_before = nullptr;

sigset_t EndSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// `signo` 0: end with `status`; else end by that signal once the
// recordings are finished.
[[noreturn]] void Finish(int status, int signo) {
  if (g_ending.exchange(true)) {
    // Another thread is ending the process; this one only waits for it.
    for (;;) ::pause();
  }
  if (g_before && *g_before) (*g_before)();
  Recorder::CloseAll();
  std::fflush(nullptr);
  if (signo != 0) {
    ::signal(signo, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signo);
    status = 128 + signo;  // only if the signal did not end the process
  }
  // No static destructors: other threads still use what they would destroy.
  ::_exit(status);
}

}  // namespace

void EndGlimra(int status) { Finish(status, 0); }

void SetBeforeRecordingsFinish(std::function<void()> work) {
  // Leaked on purpose: used while the process ends, with other threads live.
  g_before = new std::function<void()>(std::move(work));
}

void HandleEndSignals() {
  sigset_t set = EndSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signo = 0;
    while (::sigwait(&set, &signo) != 0) {
    }
    Finish(0, signo);
  }).detach();
}

}  // namespace glimra
