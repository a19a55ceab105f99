#include "node/register.h"

namespace node {

void Register::Init(const std::string& root_path) {
  Message.Action = "register";
  Message.Info.inventory = TakeInventory();
  Address = Message.Info.inventory.node.machineid;
  Message.Config = getCurrentConfig(root_path);
}

std::string Register::getCurrentConfig(const std::string&) { return "[]"; }

base::Result<std::string> Register::Encode() const { return std::string(); }

}  // namespace node
