#include "lib/testing/pg_cluster.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "lib/testing/test_util.h"

namespace testing_util {
namespace {

const char* const kBin = "/usr/lib/postgresql/15/bin";

// Single-quoted for the shell.
std::string Sh(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// `s` inside `quote` characters, each quote inside doubled (SQL literals
// and identifiers).
std::string SqlQuote(const std::string& s, char quote) {
  std::string out(1, quote);
  for (char c : s) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  return out + quote;
}

}  // namespace

PgCluster::PgCluster() {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/velto-pg-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  port_ = PickFreePort();
  if (passwd* pw = getpwnam("postgres")) {
    if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) error_ = "chown failed";
  }
}

PgCluster::~PgCluster() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool PgCluster::Available() {
  return IsRoot() && getpwnam("postgres") != nullptr &&
         access((std::string(kBin) + "/initdb").c_str(), X_OK) == 0;
}

bool PgCluster::Run(const std::string& command, std::string* output) const {
  std::string out;
  int rc = RunShell(command, &out);
  if (output != nullptr) *output = out;
  if (rc != 0) {
    error_ = rc < 0 ? "popen failed" : command + ": " + out;
    return false;
  }
  return true;
}

bool PgCluster::Start() {
  std::string as_pg = "runuser -u postgres -- ";
  if (!initialised_) {
    if (!Run(as_pg + kBin + "/initdb -D " + Sh(dir_ + "/data") +
             " -U postgres --auth-local=trust --auth-host=scram-sha-256")) {
      return false;
    }
    initialised_ = true;
  }
  if (!Run(as_pg + kBin + "/pg_ctl -D " + Sh(dir_ + "/data") + " -w -l " + Sh(dir_ + "/log") +
           " -o " +
           Sh("-p " + std::to_string(port_) + " -k " + dir_ + " -c listen_addresses=127.0.0.1") +
           " start")) {
    return false;
  }
  running_ = true;
  std::string out =
      Psql("CREATE TABLE IF NOT EXISTS host(id serial PRIMARY KEY, is_online boolean)");
  return out.rfind("ERROR", 0) != 0;
}

bool PgCluster::Stop() {
  if (!running_) return true;
  running_ = false;
  return Run("runuser -u postgres -- " + std::string(kBin) + "/pg_ctl -D " + Sh(dir_ + "/data") +
             " -m fast -w stop");
}

std::string PgCluster::Psql(const std::string& sql) const {
  std::string out;
  if (!Run("psql -X -q -A -t -v ON_ERROR_STOP=1 -h " + Sh(dir_) + " -p " + std::to_string(port_) +
               " -U postgres -d postgres -c " + Sh(sql),
           &out)) {
    return "ERROR: " + out;
  }
  return out;
}

bool PgCluster::CreateUser(const std::string& name, const std::string& password) {
  return Psql("CREATE ROLE " + SqlQuote(name, '"') + " LOGIN SUPERUSER PASSWORD " +
              SqlQuote(password, '\''))
             .rfind("ERROR", 0) != 0;
}

}  // namespace testing_util
