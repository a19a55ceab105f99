// Helpers shared by tests: free loopback ports, readiness waits, temp dirs,
// running a child process and capturing its output.
//
// Test-only. Stateless functions; safe from any thread.
#ifndef VELTO_LIB_TESTING_TEST_UTIL_H_
#define VELTO_LIB_TESTING_TEST_UTIL_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_util {

// A TCP port on 127.0.0.1 that was free a moment ago, chosen at random below
// the kernel's range of ports for outgoing connections, so that no
// connection of a test beside it is given the same port meanwhile. Two
// picks at once may still meet, rarely.
int PickFreePort();

// Polls `pred` every few milliseconds until it is true or `timeout` passes.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True once something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh directory under $TMPDIR (or /tmp), removed with its contents by the
// destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data, int mode = 0644);

// Path of a built program, e.g. BinPath("VeltoServer") -> <build>/bin/VeltoServer.
std::string BinPath(const std::string& name);
// Root of the source tree.
std::string SourcePath(const std::string& rel);

bool IsRoot();

// Runs `command` through /bin/sh; its exit status as system() gives it, and
// its standard output and error together in `output` when given.
int RunShell(const std::string& command, std::string* output = nullptr);

}  // namespace testing_util

#endif  // VELTO_LIB_TESTING_TEST_UTIL_H_
