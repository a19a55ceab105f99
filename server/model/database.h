// The web application's PostgreSQL database: one Database per process with a
// small pool of libpq connections.
//
// GetDatabase() connects on its first call (exactly once, also under
// concurrent first use) and returns the same object afterwards, connected or
// not. Exec is safe from any thread: each statement runs on a connection of
// its own taken from the pool.
#ifndef VELTO_SERVER_MODEL_DATABASE_H_
#define VELTO_SERVER_MODEL_DATABASE_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/status.h"
#include "server/model/config/config.h"

struct pg_conn;

namespace server {

// "postgres://USER:PASSWORD@HOST/NAME" with user name and password
// percent-encoded, so no character in them can change where it connects.
std::string ConnectionUri(const DatabaseConfig& c);

class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Up to `attempts` tries, `pause` apart, each logging its failure.
  [[nodiscard]] base::Status Connect(const DatabaseConfig& c, int attempts,
                                     std::chrono::milliseconds pause);
  bool connected() const;

  // Runs one statement without parameters; its error, if any.
  [[nodiscard]] base::Status Exec(const std::string& sql);

 private:
  struct ConnDeleter {
    void operator()(pg_conn* c) const;
  };
  using Conn = std::unique_ptr<pg_conn, ConnDeleter>;

  base::Result<Conn> Open() const;

  mutable base::Mutex mu_;
  std::string uri_ GUARDED_BY(mu_);
  std::string password_ GUARDED_BY(mu_);  // scrubbed from error texts
  bool connected_ GUARDED_BY(mu_) = false;
  std::vector<Conn> idle_ GUARDED_BY(mu_);
};

// Pause between connection attempts: 5 s, or VELTO_DB_RETRY_PAUSE_MS (tests).
std::chrono::milliseconds ConnectPause();

Database& GetDatabase();

}  // namespace server

#endif  // VELTO_SERVER_MODEL_DATABASE_H_
