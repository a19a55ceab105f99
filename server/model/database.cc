#include "server/model/database.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cstdlib>
#include <thread>

#include "lib/log.h"

namespace server {
namespace {

constexpr int kConnectAttempts = 30;
constexpr const char* kNoDatabase = "Не удалось подключиться к базе данных";

std::string PercentEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The client library's messages span several lines; a log entry is one.
std::string OneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (!space) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != ' ') {
      out.push_back(' ');
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Error texts of the client library may quote parts of the connection
// address; the password must never reach a log line.
std::string Scrub(std::string text, const std::string& password) {
  if (password.empty()) return text;
  for (const std::string& p : {password, PercentEncode(password)}) {
    for (size_t at = text.find(p); at != std::string::npos; at = text.find(p, at + 5)) {
      text.replace(at, p.size(), "*****");
    }
  }
  return text;
}

// Notices would go to standard error; errors reach the caller as values.
void IgnoreNotice(void*, const char*) {}

}  // namespace

std::string ConnectionUri(const DatabaseConfig& c) {
  return fmt::format("postgres://{}:{}@{}/{}", PercentEncode(c.Username), PercentEncode(c.Password),
                     c.Host, c.Name);
}

void Database::ConnDeleter::operator()(pg_conn* c) const { PQfinish(c); }

Database::~Database() = default;

base::Result<Database::Conn> Database::Open() const {
  std::string uri, password;
  {
    base::MutexLock lock(&mu_);
    uri = uri_;
    password = password_;
  }
  Conn conn(PQconnectdb(uri.c_str()));
  if (!conn) return base::Status::Error("out of memory");
  PQsetNoticeProcessor(conn.get(), IgnoreNotice, nullptr);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return base::Status::Error(Scrub(OneLine(PQerrorMessage(conn.get())), password));
  }
  return conn;
}

base::Status Database::Connect(const DatabaseConfig& c, int attempts,
                               std::chrono::milliseconds pause) {
  {
    base::MutexLock lock(&mu_);
    uri_ = ConnectionUri(c);
    password_ = c.Password;
  }
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    base::Result<Conn> conn = Open();
    if (conn.ok()) {
      base::MutexLock lock(&mu_);
      idle_.push_back(std::move(conn.value()));
      connected_ = true;
      return base::Status::Ok();
    }
    lib::LogWrite("Ошибка connect DB: " + conn.status().message());
  }
  return base::Status::Error(kNoDatabase);
}

bool Database::connected() const {
  base::MutexLock lock(&mu_);
  return connected_;
}

base::Status Database::Exec(const std::string& sql) {
  Conn conn;
  std::string password;
  {
    base::MutexLock lock(&mu_);
    if (!connected_) return base::Status::Error(kNoDatabase);
    password = password_;
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!conn) {
    base::Result<Conn> fresh = Open();
    if (!fresh.ok()) return fresh.status();
    conn = std::move(fresh.value());
  }
  // An idle connection has nothing to read. If it has, the server went away
  // meanwhile (a database restart sends a farewell message and closes), and
  // the connection is reopened the way a pool replaces dead members.
  pollfd pfd{PQsocket(conn.get()), POLLIN, 0};
  if (PQstatus(conn.get()) != CONNECTION_OK || poll(&pfd, 1, 0) != 0) {
    PQreset(conn.get());
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      return base::Status::Error(Scrub(OneLine(PQerrorMessage(conn.get())), password));
    }
    PQsetNoticeProcessor(conn.get(), IgnoreNotice, nullptr);
  }
  PGresult* res = PQexec(conn.get(), sql.c_str());
  base::Status st;
  if (res == nullptr) {
    st = base::Status::Error(Scrub(OneLine(PQerrorMessage(conn.get())), password));
  } else {
    ExecStatusType t = PQresultStatus(res);
    if (t != PGRES_COMMAND_OK && t != PGRES_TUPLES_OK) {
      st = base::Status::Error(Scrub(OneLine(PQresultErrorMessage(res)), password));
    }
    PQclear(res);
  }
  if (PQstatus(conn.get()) == CONNECTION_OK) {
    base::MutexLock lock(&mu_);
    idle_.push_back(std::move(conn));
  }
  return st;
}

std::chrono::milliseconds ConnectPause() {
  const char* v = std::getenv("VELTO_DB_RETRY_PAUSE_MS");
  if (v != nullptr && *v != '\0') return std::chrono::milliseconds(std::atoll(v));
  return std::chrono::seconds(5);
}

Database& GetDatabase() {
  static Database* db = [] {
    auto* d = new Database;  // lives until the process ends
    base::Status st = d->Connect(GetDatabaseSettings().Database, kConnectAttempts, ConnectPause());
    if (!st.ok()) lib::LogWrite("Ошибка подключения к базе данных: " + st.message());
    return d;
  }();
  return *db;
}

}  // namespace server
