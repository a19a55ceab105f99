#include "server/model/config/config.h"

#include "lib/config.h"
#include "lib/log.h"
#include "server/www.h"

namespace server {

base::Result<DatabaseSettings> LoadDatabaseSettings(const std::string& path) {
  DatabaseSettings s;
  DatabaseConfig& d = s.Database;
  base::Status st = lib::IniParseFile(
      path, [&](std::string_view section, std::string_view key, std::string_view value) {
        if (section != "database") return;
        std::string* field = key == "host"       ? &d.Host
                             : key == "name"     ? &d.Name
                             : key == "password" ? &d.Password
                             : key == "username" ? &d.Username
                                                 : nullptr;
        if (field != nullptr) *field = std::string(value);
      });
  if (!st.ok()) return st;
  return s;
}
const DatabaseSettings& GetDatabaseSettings() {
  static const DatabaseSettings settings = [] {
    auto s = LoadDatabaseSettings(WwwPath(kWebConfigPath));
    if (!s.ok()) lib::LogFatal(s.status().message());
    return std::move(s.value());
  }();
  return settings;
}

}  // namespace server
