// Config: the settings of VeltoNode, read from "VeltoNode.ini".
//
// A plain record filled once at start by the configuration loader and only
// read afterwards, so it needs no lock once start-up is over.
#ifndef VELTO_NODE_CONFIG_H_
#define VELTO_NODE_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "lib/config.h"

namespace node {

struct Config {
  std::string LogFileName = "/var/log/VeltoNode.log";
  std::string VeltoServerAddress = "127.0.0.1";
  std::string VeltoServerPort = "3344";
  std::string VeltoNodeListen = "0.0.0.0:3333";
  std::string VeltoLocalMirrorStorage = "/Velto/mirror";
  std::string VeltoRoot = "/Velto";
  std::string VeltoSFSPath = "/Velto/host";
  std::string VeltoConfig = "config";
  bool VeltoDeleteJob = false;
  int64_t TCPConnectTimeOut = 200;
  int64_t TCPPingCheck = 15;
  int64_t TCPReadDeadline = 180;
  // TLS on the server link, on when VeltoTLSCert is set: the node's
  // certificate and key, the authority of the server's certificate, and the
  // name that certificate must carry (empty: VeltoServerAddress).
  std::string VeltoTLSCert;
  std::string VeltoTLSKey;
  std::string VeltoTLSCA;
  std::string VeltoTLSServerName;

  // Field description for the configuration loader, in declaration order.
  std::vector<lib::CfgField> CfgFields();
};

inline constexpr char kConfigFileName[] = "VeltoNode.ini";

}  // namespace node

#endif  // VELTO_NODE_CONFIG_H_
