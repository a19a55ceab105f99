#include "node/node.h"

#include "lib/log.h"

namespace node {

void Node::Init(const std::string& config_file) {
  {
    std::lock_guard<std::mutex> lock(mu);
    job.clear();
  }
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
