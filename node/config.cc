#include "node/config.h"

namespace node {

std::vector<lib::CfgField> Config::CfgFields() {
  return {
      lib::CfgText("LogFileName", "/var/log/VeltoNode.log", &LogFileName),
      lib::CfgText("VeltoServerAddress", "127.0.0.1", &VeltoServerAddress),
      lib::CfgText("VeltoServerPort", "3344", &VeltoServerPort),
      lib::CfgText("VeltoNodeListen", "0.0.0.0:3333", &VeltoNodeListen),
      lib::CfgText("VeltoLocalMirrorStorage", "/Velto/mirror", &VeltoLocalMirrorStorage),
      lib::CfgText("VeltoRoot", "/Velto", &VeltoRoot),
      lib::CfgText("VeltoSFSPath", "/Velto/host", &VeltoSFSPath),
      lib::CfgText("VeltoConfig", "config", &VeltoConfig),
      lib::CfgBool("VeltoDeleteJob", "false", &VeltoDeleteJob),
      lib::CfgInt("TCPConnectTimeOut", "200", &TCPConnectTimeOut),
      lib::CfgInt("TCPPingCheck", "15", &TCPPingCheck),
      lib::CfgInt("TCPReadDeadline", "180", &TCPReadDeadline),
      lib::CfgText("VeltoTLSCert", "", &VeltoTLSCert),
      lib::CfgText("VeltoTLSKey", "", &VeltoTLSKey),
      lib::CfgText("VeltoTLSCA", "", &VeltoTLSCA),
      lib::CfgText("VeltoTLSServerName", "", &VeltoTLSServerName),
  };
}

}  // namespace node
