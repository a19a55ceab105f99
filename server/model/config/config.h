// Database settings of the web application, section "database" of its own
// configuration file (names matched exactly, letter case included).
//
// One record per process, loaded on the first GetDatabaseSettings() call
// (exactly once, also under concurrent first use) and read-only afterwards.
#ifndef VELTO_SERVER_MODEL_CONFIG_CONFIG_H_
#define VELTO_SERVER_MODEL_CONFIG_CONFIG_H_

#include <string>

#include "lib/base/status.h"

namespace server {

inline constexpr const char* kWebConfigPath = "/www/veltos/var/config/config.ini";

struct DatabaseConfig {
  std::string Host;      // "host": host or host:port
  std::string Name;      // "name"
  std::string Password;  // "password"; never logged
  std::string Username;  // "username"
};

struct DatabaseSettings {
  DatabaseConfig Database;
};

// Reads `path` into a settings record; a missing key stays empty, a missing
// section gives empty settings. Fails when the file cannot be read or parsed.
base::Result<DatabaseSettings> LoadDatabaseSettings(const std::string& path);

// The process's settings from WwwPath(kWebConfigPath). A file that cannot be
// read ends the process with a fatal log entry.
const DatabaseSettings& GetDatabaseSettings();

}  // namespace server

#endif  // VELTO_SERVER_MODEL_CONFIG_CONFIG_H_
