// A private PHP FastCGI pool for tests: the pool manager runs in the
// foreground as a child of the test, with a configuration of its own in a
// temp directory, listening on a Unix socket there, with a fixed number of
// workers that see the test's environment. Stopped by the destructor.
//
// Test-only. One owner thread.
#ifndef VELTO_LIB_TESTING_PHP_FPM_H_
#define VELTO_LIB_TESTING_PHP_FPM_H_

#include <sys/types.h>

#include <string>

namespace testing_util {

class PhpFpm {
 public:
  explicit PhpFpm(int workers = 4);
  ~PhpFpm();
  PhpFpm(const PhpFpm&) = delete;
  PhpFpm& operator=(const PhpFpm&) = delete;

  // False when this machine has no pool manager (Debian's php8.2-fpm).
  static bool Available();

  // Starts the pool and waits until its socket accepts connections.
  bool Start();
  // Stops it (all workers end, open connections are closed) and waits.
  void Stop();

  const std::string& socket_path() const { return socket_; }
  // The pool manager's own log, for failure messages.
  std::string Log() const;

 private:
  std::string dir_;
  std::string socket_;
  int workers_;
  pid_t pid_ = -1;
};

}  // namespace testing_util

#endif  // VELTO_LIB_TESTING_PHP_FPM_H_
