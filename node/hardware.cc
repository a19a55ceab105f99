#include "node/hardware.h"

namespace node {

Inventory TakeInventory(const InventoryRoots&) { return Inventory(); }

}  // namespace node
