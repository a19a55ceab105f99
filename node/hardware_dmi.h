// Reading the firmware tables: the DMI text fields of /sys/class/dmi/id and
// the memory devices of the raw SMBIOS table.
//
// Stateless; safe from any thread.
#ifndef VELTO_NODE_HARDWARE_DMI_H_
#define VELTO_NODE_HARDWARE_DMI_H_

#include <string>
#include <string_view>

#include "node/hardware.h"

namespace node {

// Fills product, board, chassis and bios from the DMI directory `dmi_dir`.
void ReadDmi(const std::string& dmi_dir, Inventory& inv);

// Memory type name, speed and size from the SMBIOS structures in `table`
// (memory device records, type 17). The type and speed are those of the
// first installed device; the size is the sum over all of them. Members the
// table does not give are left as they are.
void ParseSmbiosMemory(std::string_view table, MemoryInfo& mem);

// Name of an SMBIOS memory type code ("DRAM", "DDR4", ...); empty when
// unknown.
std::string SmbiosMemoryTypeName(unsigned code);

}  // namespace node

#endif  // VELTO_NODE_HARDWARE_DMI_H_
