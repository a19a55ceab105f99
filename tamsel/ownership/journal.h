// Journal: what every inode a re-owning run changes had before the change,
// on stable storage before the change is made, so that a run killed at any
// point can be finished by running the same command again.
//
// File layout: an 8-byte magic, the length (4 bytes) and text of the
// command the journal belongs to (the id maps and the starting
// directory's device and inode), then fixed 64-byte slots, each either a
// record with its own checksum (device, inode, old user and group, mode
// number, and the capability attribute, at most 24 bytes) or zeros. A record
// of kind "complete" marks a finished run.
//
// The file is written ahead in zeros (a growing chunk, synced once), and
// batches of records overwrite those zeros in place: a sync of a batch then
// writes data within the file's size and allocated blocks only, which on a
// journaling file system needs no commit of its metadata (and so does not
// force out the owner changes pending there). Concurrent batches take their
// slots in the order they commit and may become durable out of that order,
// so a crash can leave zeros or a torn record between good ones: the reader
// skips every slot that is zeros or fails its checksum. Nothing such a slot
// described was changed, since changes wait for their batch's sync. Files of
// the first format (records appended, no zeros) read the same way.
//
// Loaded records are read-only after Open and may be looked up from any
// thread. Commit is thread-safe: concurrent batches share one sync (group
// commit), and each caller returns once its own records are durable. The
// object owns the descriptor and its lock; no I/O is done while holding it.
#ifndef VELTO_TAMSEL_OWNERSHIP_JOURNAL_H_
#define VELTO_TAMSEL_OWNERSHIP_JOURNAL_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/base/mutex.h"
#include "lib/base/status.h"
#include "lib/base/thread_annotations.h"
#include "lib/base/unique_fd.h"

namespace tamsel {

struct JournalRecord {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // mode number
  std::string caps;   // empty: none
};

class Journal {
 public:
  // The longest capability attribute a record holds (revision 3).
  static constexpr size_t kMaxCaps = 24;
  static constexpr size_t kRecordSize = 64;

  // Opens `path` for the run described by `command`. A missing or empty file
  // starts a fresh journal (created, header synced); one of the same command
  // is loaded for resuming; one marking a finished run of another command is
  // started afresh. An unfinished journal of another command, or a file that
  // is no journal, is an error and the file is left as it is.
  static base::Result<std::unique_ptr<Journal>> Open(const std::string& path,
                                                     std::string_view command);

  // The file marks a finished run of this command.
  bool complete() const { return complete_; }
  size_t loaded() const { return records_.size(); }
  const std::string& path() const { return path_; }

  // The first record of an inode from the loaded file; null when none.
  const JournalRecord* Find(uint64_t dev, uint64_t ino) const;

  // Appends a record to `batch` in the file's form. Caps longer than
  // kMaxCaps are an error.
  static base::Status Encode(const JournalRecord& r, std::string& batch);

  // Writes `batch` and returns once it is on stable storage.
  base::Status Commit(std::string_view batch);

  // Appends the mark of a finished run, synced.
  base::Status MarkComplete();

 private:
  struct Key {
    uint64_t dev, ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return k.ino * 0x9e3779b97f4a7c15ull ^ k.dev; }
  };

  Journal(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  // Parses the file's text; false when it is not a journal. Sets where new
  // records go and, for a file of the first format, `old_format`.
  bool Load(std::string_view text, std::string_view command, bool* same_command, bool* old_format);
  // Writes a fresh header over whatever the file held.
  base::Status StartFresh(std::string_view command);
  // Returns once the file's zeros reach `end`, growing it if needed.
  base::Status Reserve(uint64_t end);

  const std::string path_;
  const base::UniqueFd fd_;
  bool complete_ = false;
  std::unordered_map<Key, JournalRecord, KeyHash> records_;

  base::Mutex mu_;
  base::CondVar cv_{&mu_};                  // a sync or a growth finished
  uint64_t next_ GUARDED_BY(mu_) = 0;       // where the next batch goes
  uint64_t allocated_ GUARDED_BY(mu_) = 0;  // the file's durable size: zeros past next_
  bool growing_ GUARDED_BY(mu_) = false;
  uint64_t written_ GUARDED_BY(mu_) = 0;  // batches written to the file
  uint64_t synced_ GUARDED_BY(mu_) = 0;   // of those, how many are durable
  bool syncing_ GUARDED_BY(mu_) = false;
  base::Status sync_error_ GUARDED_BY(mu_) = base::Status::Ok();
};

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_JOURNAL_H_
