#include "server/config.h"

#include "server/gate.h"

namespace server {

std::vector<lib::CfgField> Config::CfgFields() {
  return {
      lib::CfgText("LogFileName", "/var/log/VeltoServer.log", &LogFileName),
      lib::CfgText("VeltoServerListen", "0.0.0.0:3344", &VeltoServerListen),
      lib::CfgText("VeltoCommandListen", "localhost:3355", &VeltoCommandListen),
      lib::CfgText("VeltoGateCmd", "/www/veltos/app/cli.php", &VeltoGateCmd),
      lib::CfgText("VeltoServerRsyncPath", "/Velto/mirror", &VeltoServerRsyncPath),
      lib::CfgInt("TCPReadDeadline", "180", &TCPReadDeadline),
      lib::CfgInt("VeltoGateMax", std::to_string(DefaultGateMax()), &VeltoGateMax),
      lib::CfgInt("VeltoGateFcgiMax", "4", &VeltoGateFcgiMax),
      lib::CfgText("VeltoTLS", "off", &VeltoTLS),
      lib::CfgText("VeltoTLSCert", "", &VeltoTLSCert),
      lib::CfgText("VeltoTLSKey", "", &VeltoTLSKey),
      lib::CfgText("VeltoTLSCA", "", &VeltoTLSCA),
      lib::CfgText("VeltoTLSCRL", "", &VeltoTLSCRL),
      lib::CfgText("VeltoCommandGroup", "", &VeltoCommandGroup),
  };
}

}  // namespace server
