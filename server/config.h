// The server's own settings, section "application" of "VeltoServer.ini".
// A plain record, filled once at start on the main thread and read-only
// afterwards, so any thread may read it once the listeners run.
#ifndef VELTO_SERVER_CONFIG_H_
#define VELTO_SERVER_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "lib/config.h"

namespace server {

struct Config {
  std::string LogFileName;
  std::string VeltoServerListen;
  std::string VeltoCommandListen;
  std::string VeltoGateCmd;
  std::string VeltoServerRsyncPath;  // shown at start; nothing reads it
  int64_t TCPReadDeadline = 0;       // seconds before a new node's first line
  int64_t VeltoGateMax = 0;          // spawned gates at once
  int64_t VeltoGateFcgiMax = 0;      // FastCGI requests in flight per pool address
  // TLS on the node channel: "off", "allow" or "require", and its PEM files.
  std::string VeltoTLS;
  std::string VeltoTLSCert;
  std::string VeltoTLSKey;
  std::string VeltoTLSCA;
  std::string VeltoTLSCRL;
  // Group that may use a "unix:" command socket; empty: the owner alone.
  std::string VeltoCommandGroup;

  std::vector<lib::CfgField> CfgFields();
};

}  // namespace server

#endif  // VELTO_SERVER_CONFIG_H_
