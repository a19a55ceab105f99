// Changer: re-owns entries by two id maps (old user id -> new user id, old
// group id -> new group id) and prints one record per changed entry:
// "\n%05d:%05d -> %05d:%05d\t%s" (old user, old group, new user, new group,
// path). Symbolic links are re-owned too (the link itself; there is no mode
// to keep).
//
// The maps are filled before a walk and only read during it. Because a
// hard-linked file is met once per name, and a map that swaps or chains ids
// would otherwise move it again on the second visit, each such inode is
// re-owned once per Changer (a set guarded by its own lock). Changing an
// owner clears the set-user-id and set-group-id bits and the file's
// capabilities; both are put back afterwards.
//
// With a journal (not owned; it must outlive the walk) every inode is
// recorded, synced, before it is changed: Prepare records a directory
// listing, and the directory itself, into the calling thread's batch, and
// Prepared writes and syncs the batch; the walk groups listings up to
// kGroupEntries entries, so one sync covers several directories. An inode the journal already
// holds, from a run that was killed, is mapped from the owner, mode and capabilities recorded
// there, not from what it has now: so it moves exactly once, and what the killed run had not yet
// put back is put back. Safe to share between walk tasks.
#ifndef VELTO_TAMSEL_OWNERSHIP_CHANGER_H_
#define VELTO_TAMSEL_OWNERSHIP_CHANGER_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tamsel/ownership/journal.h"
#include "tamsel/ownership/processor.h"
#include "tamsel/ownership/record_writer.h"

namespace tamsel {

using IdMap = std::map<int64_t, int64_t>;

class Changer : public Interface {
 public:
  // Entries recorded by one sync at most, over the listings of one group
  // (64 bytes each in the journal).
  static constexpr size_t kGroupEntries = 4096;

  Changer() = default;
  Changer(IdMap uid, IdMap gid) : UID(std::move(uid)), GID(std::move(gid)) {}
  Changer(Changer&& other) noexcept : UID(std::move(other.UID)), GID(std::move(other.GID)) {}
  Changer& operator=(Changer&& other) noexcept {
    UID = std::move(other.UID);
    GID = std::move(other.GID);
    return *this;
  }

  base::Status Prepare(int dir_fd, std::span<FileInfo> entries, FileInfo* dir) override;
  base::Status Prepared() override;
  size_t GroupEntries() const override { return journal_ != nullptr ? kGroupEntries : 0; }
  base::Status Processed(const FileInfo& file, const Location& where) override;
  bool TakesLinks() const override { return true; }
  void Finish() override { out_->Flush(); }

  // Records go to standard output unless redirected (tests).
  void set_output(RecordWriter* out) { out_ = out; }
  void set_journal(Journal* journal) { journal_ = journal; }

  // The maps as one text, for telling one command's journal from another's.
  std::string MapsText() const;

  IdMap UID;
  IdMap GID;

 private:
  // What an entry had before this command: from the journal when it holds
  // the inode, else as it is now.
  struct Before {
    uint32_t uid, gid, mode;
    const std::string* caps;  // null: not known yet
    bool journaled;
  };
  Before BeforeOf(const FileInfo& file) const;
  bool Maps(uint32_t uid, uint32_t gid) const {
    return UID.find(uid) != UID.end() || GID.find(gid) != GID.end();
  }
  // Looks at one entry before anything of its listing changes: reads its
  // capabilities if it will be changed and appends its journal record to
  // `batch`. False (and `prepared` off) when that failed.
  bool PrepareOne(int dir_fd, FileInfo& f, std::string& batch);
  // Processed for an entry that was not prepared, and for one that was.
  [[gnu::noinline]] base::Status PrepareAndChange(const FileInfo& given, const Location& where);
  base::Status Change(const FileInfo& file, const Location& where);
  // True the first time an inode with several links is claimed.
  bool ClaimInode(const FileInfo& file);

  RecordWriter* out_ = &RecordWriter::Stdout();
  Journal* journal_ = nullptr;
  // Set when the journal could not be written: nothing more is changed.
  std::atomic<bool> journal_failed_{false};
  std::mutex seen_mu_;  // guards seen_
  std::set<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_CHANGER_H_
