#include "node/node.h"

#include "lib/log.h"

namespace node {

Node::Node()
    : reporter_(cfg, id, timings),
      runner_(cfg, timings, &reporter_, [this] { return link_.Sender(); }),
      hub_(cfg, id, [this] { return link_.Sender(); }),
      link_(cfg, id, hardware, timings, &hub_, &runner_, &reporter_) {}

void Node::Init(const std::string& config_file) {
  cfg = Config();
  auto loaded = lib::CfgLoad(config_file, cfg);
  if (!loaded.err.ok()) lib::LogWrite(loaded.err.message());
  if (!cfg.LogFileName.empty()) lib::LogWrite("Переопределение вывода >> " + cfg.LogFileName);
  lib::LogInit(lib::kLogTimeFormat, cfg.LogFileName, true);
  lib::LogWrite("Конфигурация загружена");
  hardware.Init(cfg.VeltoRoot);
  id = hardware.Address;
}

}  // namespace node
