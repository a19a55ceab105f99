#include "node/node.h"

namespace node {

void Node::Init(const std::string& config_file) {
  (void)config_file;
  hardware.Init(cfg.VeltoRoot);
  id = hardware.Address;
}

}  // namespace node
