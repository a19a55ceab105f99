// A VeltoServer process for tests that run the real program: a private
// PostgreSQL cluster with the login "velto", the web root with its database
// settings pointing at the cluster, a VeltoServer.ini with both listeners on
// free loopback ports, and the recording test gate (or another one). Reads
// back what the gate recorded.
//
// Everything lives under one directory (the caller's or its own):
//   www/            the web root (VELTO_WWW_ROOT)
//   VeltoServer.ini, server.log, stdout (appended to by every start)
//   gate            the test gate's record
// The fixture owns the cluster and the server process; both go with it.
// Test-only; needs root and PostgreSQL (PgCluster::Available()). One test
// thread owns a fixture.
#ifndef VELTO_LIB_TESTING_SERVER_FIXTURE_H_
#define VELTO_LIB_TESTING_SERVER_FIXTURE_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/testing/pg_cluster.h"
#include "lib/testing/test_util.h"

namespace testing_util {

// Number of non-overlapping occurrences of `what` in `text`.
size_t Count(const std::string& text, const std::string& what);

// Each member has its own initializer so that callers may name only the
// ones they set (designated initializers) without a missing-field warning.
struct ServerFixtureOptions {
  std::string gate{};       // VeltoGateCmd; empty for the recording test gate
  std::string extra_ini{};  // lines appended to the [application] section
  std::string extra_env{};  // "NAME=value ..." set for the server besides the test ones
  // VeltoCommandListen; empty for a free loopback port. A "unix:/path"
  // listener is waited for by its socket file.
  std::string command_listen{};
};

class ServerFixture {
 public:
  using Options = ServerFixtureOptions;

  // In a temporary directory of its own, removed with the fixture.
  ServerFixture();
  explicit ServerFixture(std::string dir) : dir_(std::move(dir)) {}
  ~ServerFixture() { Kill(); }
  ServerFixture(const ServerFixture&) = delete;
  ServerFixture& operator=(const ServerFixture&) = delete;

  // Starts the cluster and writes the web root and VeltoServer.ini. False
  // with error() set on failure.
  bool Prepare(const Options& options = {});
  // Starts VeltoServer (again, after Kill or an exit) and waits for both
  // listeners.
  bool StartServer();
  // Rewrites VeltoServer.ini (and the environment) for the next start.
  void WriteConfig(const Options& options);
  // Starts VeltoServer and returns its exit status once it has ended
  // within `timeout`, else -1 (and the server is killed).
  int RunToExit(std::chrono::milliseconds timeout);
  void Kill();
  // Exit status once the server has ended within `timeout`, else -1.
  int Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);
  pid_t pid() const { return pid_; }

  // Lines the server handed to the gate as "message receive", decoded, in
  // the order the gate recorded them.
  std::vector<std::string> Payloads() const;
  // True once a payload containing `what` was recorded within `timeout`.
  bool WaitPayload(const std::string& what,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::string GateRecord() const { return ReadFile(File("gate")); }
  // The server keeps log entries for a moment before writing them: what
  // it has logged shows in Log() a little later.
  std::string Log() const { return ReadFile(File("server.log")); }
  // True once the log holds `what` `times` times within `timeout`.
  bool WaitLog(const std::string& what, size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::string Stdout() const { return ReadFile(File("stdout")); }

  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  std::string www() const { return File("www"); }
  PgCluster& pg() { return pg_; }
  int node_port() const { return node_port_; }
  int command_port() const { return command_port_; }
  const std::string& error() const { return error_; }

 protected:
  // Sets error() and returns false.
  bool Fail(std::string what);

 private:
  std::unique_ptr<TempDir> own_dir_;  // before dir_, which may name it
  const std::string dir_;
  PgCluster pg_;
  bool Spawn();

  std::string extra_env_;
  std::string command_socket_;  // the unix: listener's path, or empty
  int node_port_ = 0, command_port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace testing_util

#endif  // VELTO_LIB_TESTING_SERVER_FIXTURE_H_
