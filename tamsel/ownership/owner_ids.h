// Turning ids from maps and names into the values chown accepts.
//
// Stateless; safe from any thread.
#ifndef VELTO_TAMSEL_OWNERSHIP_OWNER_IDS_H_
#define VELTO_TAMSEL_OWNERSHIP_OWNER_IDS_H_

#include <sys/types.h>

#include <cstdint>

#include "lib/base/status.h"

namespace tamsel {

// The id value chown reads as "keep this id"; never an owner of its own.
inline constexpr int64_t kKeepId = 4294967295LL;

// Whether `id` can be an owner: 0 to 4294967294.
inline bool IsOwnerId(int64_t id) { return id >= 0 && id < kKeepId; }

// -1 keeps the current owner, as chown does; 0 to 4294967294 are ids. Any
// other value would wrap to an unrelated id (4294967296 to root), so it is
// refused.
// Inline: every changed entry asks this twice.
base::Status OutOfRangeId(int64_t id);
inline base::Result<uid_t> OwnerId(int64_t id) {
  if (id == -1 || IsOwnerId(id)) return static_cast<uid_t>(id);
  return OutOfRangeId(id);
}

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_OWNER_IDS_H_
