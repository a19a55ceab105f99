// Walker: hands every entry of a directory tree to one processor, every
// directory after everything inside it, the starting directory last.
//
// Directories are walked in parallel on a fixed pool of threads sized to the
// machine, pending ones taken in inode order (so that on a journaling file
// system the inodes sharing a block of the inode table change together),
// depth first past a cap on open directories. Each directory counts what is
// still pending inside it (its own listing plus each subdirectory);
// whichever task brings the count to zero processes the directory's own
// entry and then counts down its parent, so no thread ever waits for
// children. Every call works relative to the open directory (no symbolic
// link is followed below the starting directory, even one swapped in
// during the walk), and each directory is read whole before any of its
// entries is touched. Every entry gets one status query: a subdirectory
// through its own descriptor once opened, anything else by name in its
// parent's listing.
//
// A thread takes one pending directory at a time, or, for a processor that
// asks for more entries at a time (GroupEntries: a journal syncs once per
// group), several: each is listed and prepared, then the processor's
// Prepared runs once, then the group's entries are processed.
//
// Errors are logged (LogLine) and the walk goes on. Walker returns, when all
// is done, how many errors it logged; the processor must be safe to call
// from several threads. Symbolic links are handed only to a processor that
// takes them (TakesLinks), never followed below the start.
#ifndef VELTO_TAMSEL_OWNERSHIP_WALKER_H_
#define VELTO_TAMSEL_OWNERSHIP_WALKER_H_

#include <cstddef>
#include <string>

#include "tamsel/ownership/processor.h"

namespace tamsel {

struct WalkOptions {
  // Worker threads; 0 picks the number of processors the process may use
  // (at least 2).
  int threads = 0;
  // How many directories may hold a descriptor before the walk stops taking
  // directories in inode order and goes depth first; 0 derives it from the
  // process's descriptor limit.
  int max_open_dirs = 0;
};

size_t Walker(const std::string& path_dir, Interface& p, WalkOptions options = {});

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_WALKER_H_
