// A private PostgreSQL cluster for tests: initdb in a temp directory as user
// postgres, listening on 127.0.0.1 at a free port, with the web
// application's table "host" (id serial, is_online boolean). Host
// connections need a password (scram-sha-256); the fixture itself talks to
// the cluster over its private Unix socket. Stopped and removed by the
// destructor.
//
// Test-only; needs root (it runs the server as postgres). One owner thread.
#ifndef VELTO_LIB_TESTING_PG_CLUSTER_H_
#define VELTO_LIB_TESTING_PG_CLUSTER_H_

#include <string>

namespace testing_util {

class PgCluster {
 public:
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // False when this machine cannot run one (not root, no PostgreSQL).
  static bool Available();

  // initdb (first call only), start, and create the "host" table.
  bool Start();
  bool Stop();

  // Runs SQL through psql as the superuser; returns its unaligned, tuples-only
  // output, or "ERROR: ..." text on failure.
  std::string Psql(const std::string& sql) const;
  // A login role with a password (quoted safely for SQL).
  bool CreateUser(const std::string& name, const std::string& password);

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  const std::string& error() const { return error_; }

 private:
  bool Run(const std::string& command, std::string* output = nullptr) const;

  std::string dir_;
  int port_ = 0;
  bool initialised_ = false;
  bool running_ = false;
  mutable std::string error_;
};

}  // namespace testing_util

#endif  // VELTO_LIB_TESTING_PG_CLUSTER_H_
