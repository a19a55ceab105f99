// Where the web application's fixed files live. Production paths are
// absolute ("/www/veltos/..."); tests move the whole tree under a private
// directory by setting VELTO_WWW_ROOT, which is read once per process.
// Thread-safe.
#ifndef VELTO_SERVER_WWW_H_
#define VELTO_SERVER_WWW_H_

#include <string>
#include <string_view>

namespace server {

// "" unless VELTO_WWW_ROOT is set (tests only).
const std::string& WwwRoot();

// WwwRoot() + absolute_path, e.g. WwwPath("/www/veltos/var/log").
std::string WwwPath(std::string_view absolute_path);

}  // namespace server

#endif  // VELTO_SERVER_WWW_H_
