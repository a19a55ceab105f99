// Changing an entry's owner without losing its file capabilities.
//
// The kernel drops a file's capabilities (the security.capability extended
// attribute) on every owner change, as it clears the set-user-id bit.
// Stateless; safe from any thread.
#ifndef VELTO_TAMSEL_OWNERSHIP_REOWN_H_
#define VELTO_TAMSEL_OWNERSHIP_REOWN_H_

#include <sys/types.h>

#include "lib/base/status.h"
#include "tamsel/ownership/processor.h"

namespace tamsel {

// Whether an entry can carry capabilities worth keeping: they act only when
// a regular file is executed.
bool MayHaveCapabilities(const FileInfo& file);

// Sets the owner of `where` without following a link (-1 keeps that id).
// With `keep_capabilities`, a capability set the entry has is put back.
base::Status ChownEntry(const Location& where, uid_t uid, gid_t gid, bool keep_capabilities);

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_REOWN_H_
