#include "tamsel/ownership/owner_ids.h"

#include <string>

namespace tamsel {

base::Result<uid_t> OwnerId(int64_t id) {
  if (id == -1) return static_cast<uid_t>(-1);
  if (!IsOwnerId(id)) {
    return base::Status::Error("id out of range: " + std::to_string(id));
  }
  return static_cast<uid_t>(id);
}

}  // namespace tamsel
