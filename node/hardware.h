// Hardware inventory of the node machine, read from /proc, /sys and /etc.
//
// Inventory is a plain value: taken once at start by TakeInventory() and
// never changed afterwards. TakeInventory() runs no external program; the
// files it reads are found below InventoryRoots::root so tests can point it
// at a fixture tree. It keeps no state; call it from one thread at a time
// because it may write the machine identifier files.
#ifndef VELTO_NODE_HARDWARE_H_
#define VELTO_NODE_HARDWARE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace node {

// The inventory format version written as sysinfo.version.
inline constexpr char kInventoryVersion[] = "0.9.5";

struct SysInfo {
  std::string version = kInventoryVersion;
  std::string timestamp;
};

struct NodeInfo {
  std::string hostname;
  std::string machineid;
  std::string hypervisor;
  std::string timezone;
};

struct OsInfo {
  std::string name;
  std::string vendor;
  std::string version;
  std::string release;
  std::string architecture;
};

struct KernelInfo {
  std::string release;
  std::string version;
  std::string architecture;
};

struct ProductInfo {
  std::string name;
  std::string vendor;
  std::string version;
  std::string serial;
};

struct BoardInfo {
  std::string name;
  std::string vendor;
  std::string version;
  std::string serial;
  std::string assettag;
};

struct ChassisInfo {
  uint64_t type = 0;
  std::string vendor;
  std::string version;
  std::string serial;
  std::string assettag;
};

struct BiosInfo {
  std::string vendor;
  std::string version;
  std::string date;
};

struct CpuInfo {
  std::string vendor;
  std::string model;
  uint64_t speed = 0;    // MHz
  uint64_t cache = 0;    // KB
  uint64_t cpus = 0;     // physical packages
  uint64_t cores = 0;    // physical cores
  uint64_t threads = 0;  // logical processors
};

struct MemoryInfo {
  std::string type;
  uint64_t speed = 0;  // MHz
  uint64_t size = 0;   // MB
};

struct StorageDevice {
  std::string name;
  std::string driver;
  std::string vendor;
  std::string model;
  std::string serial;
  uint64_t size = 0;  // GB of 10^9 bytes
};

struct NetworkDevice {
  std::string name;
  std::string driver;
  std::string macaddress;
  std::string port;
  uint64_t speed = 0;  // Mbit/s
};

struct Inventory {
  SysInfo sysinfo;
  NodeInfo node;
  OsInfo os;
  KernelInfo kernel;
  ProductInfo product;
  BoardInfo board;
  ChassisInfo chassis;
  BiosInfo bios;
  CpuInfo cpu;
  MemoryInfo memory;
  std::vector<StorageDevice> storage;
  std::vector<NetworkDevice> network;
};

// Where the inventory reads from: every path (/proc, /sys, /etc, /var,
// /lib, /lib64) is taken below `root`, empty for the machine itself.
struct InventoryRoots {
  std::string root;
  // Ask the CPU for a hypervisor signature (off for fixture trees).
  bool use_cpuid = true;
};

// Takes the inventory now. The machine identifier follows the rules of
// MachineId() (machine_id.h) below roots.root. Members the machine does not
// expose stay empty or 0.
Inventory TakeInventory(const InventoryRoots& roots = InventoryRoots());

}  // namespace node

#endif  // VELTO_NODE_HARDWARE_H_
