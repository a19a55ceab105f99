// The viewer-side configuration as Glimra runs it: the one security type
// (VNC authentication with a password, none without), the 32-bit pixel
// format, every readable client message, the desktop name "workDesk" and
// 1024x768 until a target's ServerInit says otherwise. The proxy adds its
// hook, timer and end request; tests start from the same record.
//
// A plain value builder; safe from any thread.
#ifndef VELTO_GLIMRA_SERVER_VIEWER_CONFIG_H_
#define VELTO_GLIMRA_SERVER_VIEWER_CONFIG_H_

#include <string>

#include "glimra/server/server_config.h"

namespace glimra {

inline constexpr char kViewerDesktopName[] = "workDesk";

// `encodings` become the configuration's supported list (the proxy passes
// Raw, Tight and CopyRect).
ServerConfig NewViewerConfig(const std::string& password, EncodingList encodings);

}  // namespace glimra

#endif  // VELTO_GLIMRA_SERVER_VIEWER_CONFIG_H_
