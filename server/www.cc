#include "server/www.h"

#include <cstdlib>

namespace server {

const std::string& WwwRoot() {
  static const std::string root = [] {
    const char* v = std::getenv("VELTO_WWW_ROOT");
    return std::string(v != nullptr ? v : "");
  }();
  return root;
}

std::string WwwPath(std::string_view absolute_path) {
  return WwwRoot() + std::string(absolute_path);
}

}  // namespace server
