#include "node/role.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "lib/log.h"
#include "node/text_file.h"

namespace node {
namespace {

// Counts the parts of `token` split at every "=", stopping at three.
bool IsRoleToken(std::string_view token, std::string_view* value) {
  size_t eq = token.find('=');
  if (eq == std::string_view::npos) return false;
  if (token.substr(eq + 1).find('=') != std::string_view::npos) return false;
  if (token.substr(0, eq) != kRoleParameter) return false;
  *value = token.substr(eq + 1);
  return true;
}

// Lexical join of root and a relative (or absolute) role path.
std::string JoinPath(const std::string& root, const std::string& rel) {
  std::string joined = root.empty() ? rel : rel.empty() ? root : root + "/" + rel;
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

}  // namespace

std::optional<std::string> RoleFromCmdline(std::string_view cmdline) {
  size_t pos = 0;
  for (;;) {
    size_t blank = cmdline.find(' ', pos);
    std::string_view token =
        cmdline.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
    std::string_view value;
    if (IsRoleToken(token, &value)) return TrimSpace(value);
    if (blank == std::string_view::npos) return std::nullopt;
    pos = blank + 1;
  }
}

std::string CurrentRoleConfig(const std::string& root_path, const std::string& cmdline_path) {
  auto cmdline = ReadTextFile(cmdline_path);
  if (!cmdline) return kNoRole;
  auto role = RoleFromCmdline(*cmdline);
  if (!role) return kNoRole;
  lib::LogWrite("Найдена текущая роль: " + *role);
  std::string path = JoinPath(root_path, *role);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    lib::LogWrite("Файл текущей роли (" + path + ") не существует!");
    return kNoRole;
  }
  auto text = ReadTextFile(path);
  if (!text) {
    lib::LogWrite("Файл текущей роли (" + path + "): ошибка чтения!");
    return kNoRole;
  }
  return *text;
}

}  // namespace node
