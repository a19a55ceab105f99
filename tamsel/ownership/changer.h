// Changer: re-owns entries by two id maps (old user id -> new user id, old
// group id -> new group id) and prints one record per changed entry:
// "\n%05d:%05d -> %05d:%05d\t%s" (old user, old group, new user, new group,
// path).
//
// The maps are filled before a walk and only read during it. Because a
// hard-linked file is met once per name, and a map that swaps or chains ids
// would otherwise move it again on the second visit, each such inode is
// re-owned once per Changer (a set guarded by its own lock). Changing an
// owner clears the set-user-id and set-group-id bits and the file's
// capabilities; both are put back afterwards. Safe to share between walk
// tasks.
#ifndef VELTO_TAMSEL_OWNERSHIP_CHANGER_H_
#define VELTO_TAMSEL_OWNERSHIP_CHANGER_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "tamsel/ownership/processor.h"
#include "tamsel/ownership/record_writer.h"

namespace tamsel {

using IdMap = std::map<int64_t, int64_t>;

class Changer : public Interface {
 public:
  Changer() = default;
  Changer(IdMap uid, IdMap gid) : UID(std::move(uid)), GID(std::move(gid)) {}
  Changer(Changer&& other) noexcept : UID(std::move(other.UID)), GID(std::move(other.GID)) {}
  Changer& operator=(Changer&& other) noexcept {
    UID = std::move(other.UID);
    GID = std::move(other.GID);
    return *this;
  }

  base::Status Processed(const FileInfo& file, const Location& where) override;
  void Finish() override { out_->Flush(); }

  // Records go to standard output unless redirected (tests).
  void set_output(RecordWriter* out) { out_ = out; }

  IdMap UID;
  IdMap GID;

 private:
  // True the first time an inode with several links is claimed.
  bool ClaimInode(const FileInfo& file);

  RecordWriter* out_ = &RecordWriter::Stdout();
  std::mutex seen_mu_;  // guards seen_
  std::set<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_CHANGER_H_
