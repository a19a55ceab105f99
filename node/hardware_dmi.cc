#include "node/hardware_dmi.h"

#include <cstdint>
#include <cstdlib>

#include "node/text_file.h"

namespace node {
namespace {

uint16_t Word(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               (static_cast<unsigned char>(s[at + 1]) << 8));
}

uint32_t Dword(std::string_view s, size_t at) {
  return static_cast<uint32_t>(Word(s, at)) | (static_cast<uint32_t>(Word(s, at + 2)) << 16);
}

constexpr unsigned kMemoryDevice = 17;
constexpr unsigned kEndOfTable = 127;

// Size of one memory device record in MB; 0 for an empty slot or unknown.
uint64_t DeviceSizeMb(std::string_view rec) {
  if (rec.size() < 0x0E) return 0;
  uint16_t size = Word(rec, 0x0C);
  if (size == 0 || size == 0xFFFF) return 0;
  if (size == 0x7FFF) {
    if (rec.size() < 0x20) return 0;
    return Dword(rec, 0x1C) & 0x7FFFFFFF;
  }
  if (size & 0x8000) return (size & 0x7FFF) / 1024;  // given in KB
  return size;
}

}  // namespace

std::string SmbiosMemoryTypeName(unsigned code) {
  static const char* const kNames[] = {"",
                                       "Other",
                                       "Unknown",
                                       "DRAM",
                                       "EDRAM",
                                       "VRAM",
                                       "SRAM",
                                       "RAM",
                                       "ROM",
                                       "FLASH",
                                       "EEPROM",
                                       "FEPROM",
                                       "EPROM",
                                       "CDRAM",
                                       "3DRAM",
                                       "SDRAM",
                                       "SGRAM",
                                       "RDRAM",
                                       "DDR",
                                       "DDR2",
                                       "DDR2 FB-DIMM",
                                       "",
                                       "",
                                       "",
                                       "DDR3",
                                       "FBD2",
                                       "DDR4",
                                       "LPDDR",
                                       "LPDDR2",
                                       "LPDDR3",
                                       "LPDDR4",
                                       "Logical non-volatile device",
                                       "HBM",
                                       "HBM2",
                                       "DDR5",
                                       "LPDDR5",
                                       "HBM3"};
  if (code >= sizeof kNames / sizeof kNames[0]) return std::string();
  return kNames[code];
}

void ReadDmi(const std::string& dir, Inventory& inv) {
  auto f = [&](const char* name) { return ReadTrimmed(dir + "/" + name); };
  inv.product = {f("product_name"), f("sys_vendor"), f("product_version"), f("product_serial")};
  inv.board = {f("board_name"), f("board_vendor"), f("board_version"), f("board_serial"),
               f("board_asset_tag")};
  inv.chassis.type = std::strtoull(f("chassis_type").c_str(), nullptr, 10);
  inv.chassis.vendor = f("chassis_vendor");
  inv.chassis.version = f("chassis_version");
  inv.chassis.serial = f("chassis_serial");
  inv.chassis.assettag = f("chassis_asset_tag");
  inv.bios = {f("bios_vendor"), f("bios_version"), f("bios_date")};
}

void ParseSmbiosMemory(std::string_view table, MemoryInfo& mem) {
  bool first = true;
  uint64_t total = 0;
  size_t pos = 0;
  while (pos + 4 <= table.size()) {
    unsigned type = static_cast<unsigned char>(table[pos]);
    size_t len = static_cast<unsigned char>(table[pos + 1]);
    if (len < 4 || pos + len > table.size()) break;
    std::string_view rec = table.substr(pos, len);
    if (type == kMemoryDevice) {
      uint64_t size = DeviceSizeMb(rec);
      if (size > 0) {
        total += size;
        if (first) {
          first = false;
          if (rec.size() > 0x12)
            mem.type = SmbiosMemoryTypeName(static_cast<unsigned char>(rec[0x12]));
          if (rec.size() >= 0x17) mem.speed = Word(rec, 0x15);
        }
      }
    }
    // The formatted area is followed by its strings, ended by two NULs.
    size_t end = table.find(std::string_view("\0\0", 2), pos + len);
    if (end == std::string_view::npos) break;
    pos = end + 2;
    if (type == kEndOfTable) break;
  }
  if (total > 0) mem.size = total;
}

}  // namespace node
