// A VeltoServer process for fault tests: a private PostgreSQL cluster with
// the web application's settings pointing at it, both listeners on free
// loopback ports, the fault gate in front of the recording test gate, and
// helpers to read what the gate recorded.
//
// Test-only. One test thread owns a fixture.
#ifndef VELTO_TESTS_RELIABILITY_SERVER_FIXTURE_H_
#define VELTO_TESTS_RELIABILITY_SERVER_FIXTURE_H_

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/testing/pg_cluster.h"
#include "lib/testing/test_util.h"

namespace reliability {

// Number of non-overlapping occurrences of `what` in `text`.
size_t Count(const std::string& text, const std::string& what);

class ServerFixture {
 public:
  ServerFixture() = default;
  ~ServerFixture();
  ServerFixture(const ServerFixture&) = delete;
  ServerFixture& operator=(const ServerFixture&) = delete;

  // Starts the cluster and the server and waits for both listeners. `gate`
  // is the gate program ("" for the fault gate); `extra_ini` is appended to
  // the [application] section. False with error() set on failure.
  bool Start(const std::string& gate = "", const std::string& extra_ini = "");

  // Exit status once the server has ended within `timeout`, else -1.
  int Wait(std::chrono::milliseconds timeout);
  void Signal(int sig) { kill(pid_, sig); }

  // Lines the server handed to the gate as "message receive", decoded, in
  // the order the gate recorded them.
  std::vector<std::string> Payloads() const;
  // True once a payload containing `what` was recorded within `timeout`.
  bool WaitPayload(const std::string& what,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::string GateRecord() const { return testing_util::ReadFile(dir_.File("gate")); }
  std::string Log() const { return testing_util::ReadFile(dir_.File("server.log")); }
  std::string Stdout() const { return testing_util::ReadFile(dir_.File("stdout")); }

  testing_util::PgCluster& pg() { return pg_; }
  int node_port() const { return node_port_; }
  int command_port() const { return command_port_; }
  const std::string& error() const { return error_; }

 private:
  testing_util::PgCluster pg_;
  testing_util::TempDir dir_;
  int node_port_ = 0, command_port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace reliability

#endif  // VELTO_TESTS_RELIABILITY_SERVER_FIXTURE_H_
