#include "tamsel/ownership/owner_ids.h"

#include <string>

namespace tamsel {

base::Status OutOfRangeId(int64_t id) {
  return base::Status::Error("id out of range: " + std::to_string(id));
}

}  // namespace tamsel
