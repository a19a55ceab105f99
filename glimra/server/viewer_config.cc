#include "glimra/server/viewer_config.h"

#include <memory>
#include <utility>

#include "glimra/server/client_messages.h"
#include "glimra/server/security.h"

namespace glimra {

ServerConfig NewViewerConfig(const std::string& password, EncodingList encodings) {
  ServerConfig cfg;
  if (!password.empty()) {
    cfg.SecurityHandlers.push_back(std::make_shared<ServerAuthVNC>(password));
  } else {
    cfg.SecurityHandlers.push_back(std::make_shared<ServerAuthNone>());
  }
  cfg.Encodings = std::move(encodings);
  cfg.PixelFormat = NewPixelFormat(32);
  cfg.ClientMessages = DefaultClientMessages();
  cfg.DesktopName = kViewerDesktopName;
  cfg.Height = 768;
  cfg.Width = 1024;
  return cfg;
}

}  // namespace glimra
