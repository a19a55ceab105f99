#include "node/register.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "lib/log.h"
#include "node/hardware/network.h"
#include "node/role.h"
#include "version/version.h"

namespace node {
namespace {

using Json = nlohmann::ordered_json;

// Inventory objects leave out empty texts and zero numbers.
class Members {
 public:
  Members& Add(const char* key, const std::string& value) {
    if (!value.empty()) obj_[key] = value;
    return *this;
  }
  Members& Add(const char* key, uint64_t value) {
    if (value != 0) obj_[key] = value;
    return *this;
  }
  Json Take() { return std::move(obj_); }

 private:
  Json obj_ = Json::object();
};

Json InventoryJson(const Inventory& inv) {
  Json info = Json::object();
  info["sysinfo"] = Json{{"version", inv.sysinfo.version}, {"timestamp", inv.sysinfo.timestamp}};
  const auto& n = inv.node;
  info["node"] = Members()
                     .Add("hostname", n.hostname)
                     .Add("machineid", n.machineid)
                     .Add("hypervisor", n.hypervisor)
                     .Add("timezone", n.timezone)
                     .Take();
  const auto& os = inv.os;
  info["os"] = Members()
                   .Add("name", os.name)
                   .Add("vendor", os.vendor)
                   .Add("version", os.version)
                   .Add("release", os.release)
                   .Add("architecture", os.architecture)
                   .Take();
  const auto& k = inv.kernel;
  info["kernel"] = Members()
                       .Add("release", k.release)
                       .Add("version", k.version)
                       .Add("architecture", k.architecture)
                       .Take();
  const auto& p = inv.product;
  info["product"] = Members()
                        .Add("name", p.name)
                        .Add("vendor", p.vendor)
                        .Add("version", p.version)
                        .Add("serial", p.serial)
                        .Take();
  const auto& b = inv.board;
  info["board"] = Members()
                      .Add("name", b.name)
                      .Add("vendor", b.vendor)
                      .Add("version", b.version)
                      .Add("serial", b.serial)
                      .Add("assettag", b.assettag)
                      .Take();
  const auto& c = inv.chassis;
  info["chassis"] = Members()
                        .Add("type", c.type)
                        .Add("vendor", c.vendor)
                        .Add("version", c.version)
                        .Add("serial", c.serial)
                        .Add("assettag", c.assettag)
                        .Take();
  const auto& bi = inv.bios;
  info["bios"] =
      Members().Add("vendor", bi.vendor).Add("version", bi.version).Add("date", bi.date).Take();
  const auto& cpu = inv.cpu;
  info["cpu"] = Members()
                    .Add("vendor", cpu.vendor)
                    .Add("model", cpu.model)
                    .Add("speed", cpu.speed)
                    .Add("cache", cpu.cache)
                    .Add("cpus", cpu.cpus)
                    .Add("cores", cpu.cores)
                    .Add("threads", cpu.threads)
                    .Take();
  const auto& m = inv.memory;
  info["memory"] = Members().Add("type", m.type).Add("speed", m.speed).Add("size", m.size).Take();
  if (!inv.storage.empty()) {
    Json list = Json::array();
    for (const auto& d : inv.storage) {
      list.push_back(Members()
                         .Add("name", d.name)
                         .Add("driver", d.driver)
                         .Add("vendor", d.vendor)
                         .Add("model", d.model)
                         .Add("serial", d.serial)
                         .Add("size", d.size)
                         .Take());
    }
    info["storage"] = std::move(list);
  }
  if (!inv.network.empty()) {
    Json list = Json::array();
    for (const auto& d : inv.network) {
      list.push_back(Members()
                         .Add("name", d.name)
                         .Add("driver", d.driver)
                         .Add("macaddress", d.macaddress)
                         .Add("port", d.port)
                         .Add("speed", d.speed)
                         .Take());
    }
    info["network"] = std::move(list);
  }
  return info;
}

}  // namespace

void Register::Init(const std::string& root_path) {
  Message.Action = "register";
  Message.Info.inventory = TakeInventory();
  Address = Message.Info.inventory.node.machineid;
  Message.Info.Host.BuildDate = version::Build;
  Message.Info.Host.VersionBinary = version::Version;
  auto ip = WaitGetIPAddr();
  if (ip.ok()) {
    Message.Ip = std::move(ip).value();
  } else {
    lib::LogWrite("Не могу получить ip адрес " + ip.status().message());
  }
  Message.Config = getCurrentConfig(root_path);
}

std::string Register::getCurrentConfig(const std::string& root_path) {
  return CurrentRoleConfig(root_path);
}

base::Result<std::string> Register::Encode() const {
  try {
    Json info = InventoryJson(Message.Info.inventory);
    info["Host"] = Json{{"version_binary", Message.Info.Host.VersionBinary},
                        {"build_date", Message.Info.Host.BuildDate}};
    Json msg = Json::object();
    msg["Ip"] = Message.Ip;
    msg["Info"] = std::move(info);
    msg["Config"] = Message.Config;
    msg["Action"] = Message.Action;
    Json top = Json::object();
    top["Address"] = Address;
    top["Message"] = std::move(msg);
    // Invalid UTF-8 from firmware texts is replaced rather than failing the
    // whole registration.
    return top.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Status::Error(e.what());
  }
}

}  // namespace node
