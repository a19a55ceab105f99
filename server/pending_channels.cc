// Start functions of channel units not yet in this build.
#include "server/server.h"

namespace server {

#ifdef VELTO_PENDING_NODE_CHANNEL
void Server::StartTCPServer() {}
#endif
#ifdef VELTO_PENDING_COMMAND_CHANNEL
void Server::StartCommandServer() {}
#endif

}  // namespace server
