#include "node/hardware.h"

#include <limits.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <fmt/format.h>

#include "lib/base/file_util.h"
#include "lib/base/unique_fd.h"
#include "node/hardware_dmi.h"
#include "node/machine_id.h"
#include "node/text_file.h"

namespace node {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Sorted names; an absent or unreadable directory lists nothing.
std::vector<std::string> ListDir(const std::string& dir) {
  auto names = base::ListDirectory(dir);
  return names.ok() ? std::move(names).value() : std::vector<std::string>();
}

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t ToNumber(const std::string& text) {
  if (text.empty() || text[0] == '-') return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

// Devices that sysfs files under /sys/devices/virtual are not hardware.
bool IsVirtualDevice(const std::string& class_entry) {
  return ReadLink(class_entry).find("/devices/virtual/") != std::string::npos;
}

// "2026-12-20T09:37:23.123456789+03:00": RFC 3339, trailing fraction zeros
// dropped, "Z" for a zero offset.
std::string Rfc3339Now() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off) / 60;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
}

std::string TimeZone(const std::string& root) {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    return tz[0] == ':' ? std::string(tz + 1) : std::string(tz);
  }
  std::string link = ReadLink(root + "/etc/localtime");
  if (size_t at = link.find("zoneinfo/"); at != std::string::npos) {
    return link.substr(at + std::strlen("zoneinfo/"));
  }
  return ReadTrimmed(root + "/etc/timezone");
}

// KEY=value lines of os-release, values unquoted.
std::map<std::string, std::string> ReadOsRelease(const std::string& root) {
  std::map<std::string, std::string> kv;
  auto text = ReadTextFile(root + "/etc/os-release");
  if (!text) text = ReadTextFile(root + "/usr/lib/os-release");
  if (!text) return kv;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text->size() : nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string value = TrimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    kv[TrimSpace(line.substr(0, eq))] = value;
  }
  return kv;
}

void ReadOs(const std::string& root, OsInfo& os) {
  auto kv = ReadOsRelease(root);
  os.name = kv["PRETTY_NAME"];
  os.vendor = kv["ID"];
  os.version = kv["VERSION_ID"];
  os.release = ReadTrimmed(root + "/etc/debian_version");
  if (os.release.empty()) os.release = kv["VERSION"];
  if (Exists(root + "/lib64/ld-linux-x86-64.so.2")) {
    os.architecture = "amd64";
  } else if (Exists(root + "/lib/ld-linux.so.2")) {
    os.architecture = "i386";
  }
}

// Hypervisor from the CPU's signature, when the CPU says one is present.
std::string CpuidHypervisor() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & (1u << 31)) == 0) return std::string();
  __cpuid(0x40000000, a, b, c, d);
  char sig[13] = {};
  std::memcpy(sig, &b, 4);
  std::memcpy(sig + 4, &c, 4);
  std::memcpy(sig + 8, &d, 4);
  static const std::pair<const char*, const char*> kSigs[] = {
      {"KVMKVMKVM", "kvm"},        {"VMwareVMware", "vmware"},    {"Microsoft Hv", "hyperv"},
      {"prl hyperv", "parallels"}, {" lrpepyh  vr", "parallels"}, {"bhyve bhyve", "bhyve"},
      {"XenVMMXenVMM", "xenhvm"},  {"TCGTCGTCGTCG", "kvm"}};
  for (const auto& [prefix, name] : kSigs) {
    if (std::strncmp(sig, prefix, std::strlen(prefix)) == 0) return name;
  }
  return "unknown";
#else
  return std::string();
#endif
}

// Hypervisor from the firmware's vendor texts.
std::string DmiHypervisor(const Inventory& inv) {
  const std::string& sys = inv.product.vendor;
  const std::string& prod = inv.product.name;
  const std::string& bios = inv.bios.vendor;
  if (sys == "QEMU" || prod.starts_with("KVM")) return "kvm";
  if (sys.starts_with("VMware")) return "vmware";
  if (sys == "Microsoft Corporation" && prod == "Virtual Machine") return "hyperv";
  if (sys.starts_with("Parallels")) return "parallels";
  if (sys == "BHYVE" || bios == "BHYVE") return "bhyve";
  if (sys == "Xen" || bios == "Xen") return "xenhvm";
  if (sys == "Bochs" || bios == "Bochs") return "bochs";
  if (prod == "VirtualBox" || sys == "innotek GmbH") return "unknown";
  return std::string();
}

std::string Hypervisor(const InventoryRoots& roots, const Inventory& inv) {
  std::string h = roots.use_cpuid ? CpuidHypervisor() : std::string();
  if (!h.empty() && h != "unknown") return h;
  std::string dmi = DmiHypervisor(inv);
  if (!dmi.empty()) return dmi;
  if (!h.empty()) return h;
  // A paravirtual Xen guest has neither a CPU signature nor DMI tables.
  if (ReadTrimmed(roots.root + "/sys/hypervisor/type") == "xen") return "xenpv";
  return std::string();
}

std::string FoldBlanks(const std::string& s) {
  std::string out;
  for (char ch : TrimSpace(s)) {
    bool blank = ch == ' ' || ch == '\t';
    if (blank && !out.empty() && out.back() == ' ') continue;
    out += blank ? ' ' : ch;
  }
  return out;
}

void ReadCpu(const std::string& root, CpuInfo& cpu) {
  auto text = ReadTextFile(root + "/proc/cpuinfo");
  if (!text) return;
  std::set<std::string> packages;
  std::set<std::pair<std::string, std::string>> cores;
  std::string package, mhz;
  uint64_t threads = 0;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text->size() : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = TrimSpace(line.substr(0, colon));
    std::string value = TrimSpace(line.substr(colon + 1));
    if (key == "processor") {
      ++threads;
    } else if (key == "vendor_id" && cpu.vendor.empty()) {
      cpu.vendor = value;
    } else if (key == "model name" && cpu.model.empty()) {
      cpu.model = FoldBlanks(value);
    } else if (key == "cpu MHz" && mhz.empty()) {
      mhz = value;
    } else if (key == "cache size" && cpu.cache == 0) {
      cpu.cache = ToNumber(value);
    } else if (key == "physical id") {
      package = value;
      packages.insert(value);
    } else if (key == "core id") {
      cores.insert({package, value});
    }
  }
  cpu.threads = threads;
  cpu.cpus = packages.size();
  cpu.cores = cores.size();
  uint64_t max_khz =
      ToNumber(ReadTrimmed(root + "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"));
  if (max_khz > 0) {
    cpu.speed = max_khz / 1000;
  } else if (!mhz.empty()) {
    cpu.speed = static_cast<uint64_t>(std::llround(std::strtod(mhz.c_str(), nullptr)));
  }
  // Without "physical id" lines (some architectures) sysfs knows the topology.
  if (packages.empty()) {
    std::set<std::string> pk;
    std::set<std::pair<std::string, std::string>> co;
    const std::string base = root + "/sys/devices/system/cpu";
    for (const std::string& name : ListDir(base)) {
      if (!name.starts_with("cpu") || name.size() < 4 ||
          name.find_first_not_of("0123456789", 3) != std::string::npos) {
        continue;
      }
      std::string p = ReadTrimmed(base + "/" + name + "/topology/physical_package_id");
      std::string c = ReadTrimmed(base + "/" + name + "/topology/core_id");
      if (p.empty()) continue;
      pk.insert(p);
      co.insert({p, c});
    }
    cpu.cpus = pk.size();
    cpu.cores = co.size();
  }
}

void ReadMemory(const std::string& root, MemoryInfo& mem) {
  if (auto table = ReadTextFile(root + "/sys/firmware/dmi/tables/DMI")) {
    ParseSmbiosMemory(*table, mem);
  }
  if (mem.size != 0) return;
  auto text = ReadTextFile(root + "/proc/meminfo");
  if (!text) return;
  size_t at = text->find("MemTotal:");
  if (at == std::string::npos) return;
  mem.size = ToNumber(TrimSpace(text->substr(at + 9, text->find('\n', at) - at - 9))) / 1024;
}

// SCSI unit serial number page: 4 header bytes, then the text.
std::string VpdSerial(const std::string& path) {
  auto page = ReadTextFile(path);
  if (!page || page->size() <= 4) return std::string();
  return TrimSpace(page->substr(4));
}

void ReadStorage(const std::string& root, std::vector<StorageDevice>& out) {
  const std::string base = root + "/sys/block";
  for (const std::string& name : ListDir(base)) {
    const std::string dir = base + "/" + name;
    if (IsVirtualDevice(dir) || name.starts_with("fd") || name.starts_with("sr")) continue;
    const std::string dev = dir + "/device";
    // SCSI peripheral type 5 is an optical drive whatever its name.
    if (ReadTrimmed(dev + "/type") == "5") continue;
    StorageDevice d;
    d.name = name;
    d.driver = BaseName(ReadLink(dev + "/driver"));
    // An NVMe namespace's device is the controller; the driver sits on its
    // parent.
    if (d.driver.empty()) d.driver = BaseName(ReadLink(dev + "/device/driver"));
    d.vendor = ReadTrimmed(dev + "/vendor");
    d.model = ReadTrimmed(dev + "/model");
    d.serial = ReadTrimmed(dev + "/serial");
    if (d.serial.empty()) d.serial = VpdSerial(dev + "/vpd_pg80");
    d.size = ToNumber(ReadTrimmed(dir + "/size")) * 512 / 1000000000;
    out.push_back(std::move(d));
  }
}

// Port type from the driver's link settings; empty when it will not say.
std::string PortType(const std::string& ifname) {
  base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s || ifname.size() >= IFNAMSIZ) return std::string();
  ethtool_cmd cmd{};
  cmd.cmd = ETHTOOL_GSET;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
  ifr.ifr_data = reinterpret_cast<char*>(&cmd);
  if (::ioctl(s.get(), SIOCETHTOOL, &ifr) != 0) return std::string();
  switch (cmd.port) {
    case PORT_TP:
      return "tp";
    case PORT_AUI:
      return "aui";
    case PORT_BNC:
      return "bnc";
    case PORT_MII:
      return "mii";
    case PORT_FIBRE:
      return "fibre";
    case PORT_DA:
      return "da";
    case PORT_NONE:
      return "none";
    case PORT_OTHER:
      return "other";
    default:
      return std::string();
  }
}

void ReadNetwork(const InventoryRoots& roots, std::vector<NetworkDevice>& out) {
  const std::string base = roots.root + "/sys/class/net";
  for (const std::string& name : ListDir(base)) {
    const std::string dir = base + "/" + name;
    if (IsVirtualDevice(dir)) continue;
    NetworkDevice d;
    d.name = name;
    d.driver = BaseName(ReadLink(dir + "/device/driver"));
    d.macaddress = ReadTrimmed(dir + "/address");
    if (roots.root.empty()) d.port = PortType(name);
    d.speed = ToNumber(ReadTrimmed(dir + "/speed"));
    out.push_back(std::move(d));
  }
}

}  // namespace

Inventory TakeInventory(const InventoryRoots& roots) {
  const std::string& root = roots.root;
  Inventory inv;
  inv.sysinfo.timestamp = Rfc3339Now();

  inv.node.hostname = ReadTrimmed(root + "/proc/sys/kernel/hostname");
  inv.node.machineid = MachineId(root + kEtcMachineIdPath, root + kDbusMachineIdPath);
  inv.node.timezone = TimeZone(root);

  ReadOs(root, inv.os);
  inv.kernel.release = ReadTrimmed(root + "/proc/sys/kernel/osrelease");
  inv.kernel.version = ReadTrimmed(root + "/proc/sys/kernel/version");
  if (utsname u; ::uname(&u) == 0) {
    if (root.empty()) {
      if (inv.node.hostname.empty()) inv.node.hostname = u.nodename;
      if (inv.kernel.release.empty()) inv.kernel.release = u.release;
      if (inv.kernel.version.empty()) inv.kernel.version = u.version;
    }
    inv.kernel.architecture = u.machine;
  }

  ReadDmi(root + "/sys/class/dmi/id", inv);
  inv.node.hypervisor = Hypervisor(roots, inv);
  ReadCpu(root, inv.cpu);
  if (!inv.node.hypervisor.empty()) {
    inv.cpu.cpus = 0;
    inv.cpu.cores = 0;
  }
  ReadMemory(root, inv.memory);
  ReadStorage(root, inv.storage);
  ReadNetwork(roots, inv.network);
  return inv;
}

}  // namespace node
