// Test-only: collects what the process-wide log writes to the console while
// an instance lives. Not thread-safe to create; one at a time per process.
#ifndef VELTO_NODE_TESTING_LOG_CAPTURE_H_
#define VELTO_NODE_TESTING_LOG_CAPTURE_H_

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "lib/log.h"
#include "lib/testing/test_util.h"

namespace node {

class LogCapture {
 public:
  LogCapture() {
    fd_ = ::open(dir_.File("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    lib::LogSetConsoleFdForTest(fd_);
  }
  ~LogCapture() {
    lib::LogSetConsoleFdForTest(1);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return testing_util::ReadFile(dir_.File("log")); }
  bool Has(const std::string& piece) const { return Text().find(piece) != std::string::npos; }

 private:
  testing_util::TempDir dir_;
  int fd_ = -1;
};

}  // namespace node

#endif  // VELTO_NODE_TESTING_LOG_CAPTURE_H_
