// Changing an entry's owner without losing its file capabilities.
//
// The kernel drops a file's capabilities (the security.capability extended
// attribute) on every owner change, as it clears the set-user-id bit, so
// they are read before and put back after. Capabilities are kept on every
// regular file, executable or not: a later chmod +x would otherwise find
// them gone. Stateless; safe from any thread.
#ifndef VELTO_TAMSEL_OWNERSHIP_REOWN_H_
#define VELTO_TAMSEL_OWNERSHIP_REOWN_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/base/status.h"
#include "tamsel/ownership/processor.h"

namespace tamsel {

// Whether an entry can carry capabilities: only regular files do.
bool MayHaveCapabilities(const FileInfo& file);

// The entry's capability attribute, not following a link; empty when it
// has none or the file system keeps no such attributes. Usually one call:
// the entry's attribute names, the attribute itself only when listed.
base::Result<std::string> ReadCapabilities(const Location& where);
base::Status RestoreCapabilities(const Location& where, std::string_view caps);

// Sets the owner of `where` (through self_fd when open), never following a
// link; -1 keeps that id.
base::Status SetOwner(const Location& where, uid_t uid, gid_t gid);

// Sets the permission and special bits of `where`, never following a link.
base::Status SetMode(const Location& where, mode_t mode);

// SetOwner that, with `keep_capabilities`, puts back a capability set the
// entry has.
base::Status ChownEntry(const Location& where, uid_t uid, gid_t gid, bool keep_capabilities);

// Tests: makes the attribute and mode calls take the forms a kernel without
// the descriptor-relative calls gets (as after its first ENOSYS), or goes
// back to trying those calls first.
void UseOldKernelCallsForTesting(bool old);

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_REOWN_H_
