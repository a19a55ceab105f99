// ServerConfig: the settings shared by every viewer connection of a
// listener, the security handler interface and the shape of a handshake
// step.
//
// Ownership: the proxy builds one ServerConfig before the listeners start
// and keeps it alive for the life of the process; connections hold a
// pointer to it. Thread-safety: read-only once listening starts, so any
// number of connection tasks read it without locking.
#ifndef VELTO_GLIMRA_SERVER_SERVER_CONFIG_H_
#define VELTO_GLIMRA_SERVER_SERVER_CONFIG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "glimra/common/interfaces.h"
#include "glimra/common/pixel_format.h"
#include "glimra/common/rfb_types.h"
#include "lib/base/status.h"

namespace glimra {

class ServerConn;
struct ServerConfig;

using SecurityType = uint8_t;
inline constexpr SecurityType SecTypeNone = 1;
inline constexpr SecurityType SecTypeVNC = 2;

// One security type the server side offers. Auth runs the type's exchange on
// the viewer's task after the viewer chose it; on failure it has already
// told the viewer (where the type has a way to).
class SecurityHandler {
 public:
  virtual ~SecurityHandler() = default;
  virtual base::Status Auth(ServerConn& c) = 0;
  virtual uint32_t SubType() const = 0;
  virtual SecurityType Type() const = 0;
};

// A handshake step, and the shape of the new-connection hook. The hook gets
// the connection as a shared pointer so that it may keep it (the target
// side writes to the viewer through it).
using ServerHandler =
    std::function<base::Status(const ServerConfig& cfg, const std::shared_ptr<ServerConn>& c)>;

struct ServerConfig {
  // Offered in this order.
  std::vector<std::shared_ptr<SecurityHandler>> SecurityHandlers;
  // Encodings this side supports; each connection starts with this list.
  EncodingList Encodings;
  // Starting pixel format of each connection.
  ::glimra::PixelFormat PixelFormat;
  // Not used by this program.
  std::shared_ptr<::glimra::ColorMap> ColorMap;
  // Readable messages, found by their type byte.
  std::vector<std::shared_ptr<ClientMessage>> ClientMessages;
  // Sent in every ServerInit.
  std::string DesktopName;
  uint16_t Height = 0;
  uint16_t Width = 0;
  // First-connection timeout of the WebSocket listener, in seconds.
  int PreTimeOut = 0;
  // Every connection's session identifier becomes "dummySession".
  bool UseDummySession = false;
  // Called after ClientInit (the viewer's shared flag is known), before
  // ServerInit; may be empty.
  ServerHandler NewConnHandler;
  // How the listeners ask for the end of the process with a status; the
  // program decides what ending means (finishing its recordings first).
  // Empty: the listener only returns where it can.
  std::function<void(int status)> EndProcess;
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_SERVER_SERVER_CONFIG_H_
