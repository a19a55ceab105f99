#include "tamsel/ownership/walker.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/status.h"
#include "lib/base/thread_annotations.h"
#include "lib/base/unique_fd.h"
#include "tamsel/ownership/log_line.h"
#include "tamsel/ownership/path.h"

namespace tamsel {

namespace {

// One read of a directory takes up to this much: a directory of a few
// thousand entries is read in one call.
constexpr size_t kListingBytes = 64 * 1024;

// One directory of the walk. Owned by the pool from the moment it is queued
// until its own entry has been processed.
struct DirNode {
  DirNode* parent = nullptr;  // null for the starting directory
  // The name inside the parent; the cleaned path for the start. Full paths
  // are built when needed, not kept: a chain of pending directories holds
  // each name once, so memory grows with the depth, not its square.
  std::string name;
  base::UniqueFd fd;  // open while anything inside it is pending
  // The directory's own information, taken through `fd` right after it was
  // opened (so a directory renamed into place between the parent's listing
  // and the open is judged by its own owner); valid when `have_self`.
  FileInfo self;
  bool have_self = false;
  // The node's own listing plus one per subdirectory not yet finished.
  std::atomic<int> pending{1};
  // Where the directory's inode lies, from the parent's listing: the walk
  // takes pending directories in this order (see Next).
  uint64_t ino = 0;
};

std::string PathOf(const DirNode* node) {
  std::vector<const DirNode*> chain;
  for (; node != nullptr; node = node->parent) chain.push_back(node);
  std::string path = chain.back()->name;
  for (size_t i = chain.size() - 1; i-- > 0;) {
    std::string dir;
    dir.swap(path);
    AppendChildPath(path, dir, chain[i]->name);
  }
  return path;
}

// The type a listing reports, as mode-number bits, until the status query
// replaces it: 0 for a regular file and for a file system that does not
// say (DT_UNKNOWN), which the status query then settles.
uint32_t ListedType(unsigned char d_type) {
  if (d_type == DT_DIR) return kModeDir;
  if (d_type == DT_LNK) return kModeSymlink;
  return 0;
}

// One entry of a listing to sort: its index and the first eight bytes of
// its name as a big-endian number (zero-padded), whose order as numbers is
// the names' byte order. Most comparisons are settled by the numbers alone,
// without touching the entries or calling memcmp.
struct SortKey {
  uint64_t prefix;
  uint32_t index;
};

uint64_t NamePrefix(const std::string& name) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, name.data(), std::min<size_t>(name.size(), 8));
  uint64_t key;
  std::memcpy(&key, bytes, sizeof(key));
  if constexpr (std::endian::native == std::endian::little) key = __builtin_bswap64(key);
  return key;
}

// One directory of a group: listed and prepared, waiting to be processed.
struct Listed {
  DirNode* node = nullptr;
  bool opened = false;  // else it is only counted down
  int entry_dir = AT_FDCWD;
  std::string dir_path;
  std::vector<FileInfo> kept;  // [0, count): what the processor gets, in name order
  size_t count = 0;
};

// What one worker thread reuses from one directory to the next, so that
// once its buffers have grown to the largest directory a listing allocates
// nothing per entry: the names keep their capacity from earlier listings.
struct Scratch {
  std::unique_ptr<char[]> listing{new char[kListingBytes]};
  std::vector<FileInfo> entries;  // [0, used) hold this directory's listing
  size_t used = 0;
  std::vector<SortKey> order;  // indices into entries, in name order
  std::vector<Listed> group;   // [0, grouped): the directories of this group
  size_t grouped = 0;
  // The thread has a working directory of its own (see WalkPool::Enter),
  // and whether it is somewhere other than where the process started.
  bool own_cwd = false;
  bool moved = false;
};

// A pending directory in the queue, with the key it is ordered by kept
// beside it so that the heap's comparisons touch no node.
struct Pending {
  uint64_t ino;
  DirNode* node;
};

class WalkPool {
 public:
  WalkPool(Interface& p, int threads, int max_open)
      : p_(p),
        takes_links_(p.TakesLinks()),
        group_entries_(p.GroupEntries()),
        // Each directory of a group holds its descriptor until processed.
        max_group_(std::clamp(max_open / (2 * threads), 1, kMaxGroup)),
        threads_(threads),
        max_open_(max_open) {}

  size_t errors() const { return errors_.load(); }

  void Run(const std::string& path_dir) {
    // Where the process stands, for a thread that has moved elsewhere and
    // must come back to name the starting path as given. Without it the
    // threads stay where they are.
    start_.Reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto root = std::make_unique<DirNode>();
    root->name = CleanPath(path_dir);
    Push(root.release());
    std::vector<std::thread> workers;
    for (int i = 0; i < threads_; ++i) workers.emplace_back([this] { Work(); });
    for (std::thread& t : workers) t.join();
  }

 private:
  static bool LaterInode(const Pending& a, const Pending& b) { return a.ino > b.ino; }

  // Pending directories are taken lowest inode first. Inode numbers follow
  // where a file system keeps its inodes (and, mostly, the order in which
  // they were made), so directories whose inodes share a block of the
  // inode table are changed close together in time: on a journaling file
  // system such a block is then written to the journal once, not once per
  // directory that touches it. This ordering can leave many directories
  // open at once (each waits for its subdirectories), so past
  // `max_open_` open directories new ones go on a last-in-first-out stack,
  // taken first: the walk then goes deep below the directories already
  // open, finishes them and frees their descriptors.
  void Push(DirNode* node) {
    {
      base::MutexLock lock(&mu_);
      if (open_dirs_.load(std::memory_order_relaxed) >= max_open_) {
        deep_.push_back(node);
      } else {
        by_inode_.push_back({node->ino, node});
        std::push_heap(by_inode_.begin(), by_inode_.end(), LaterInode);
      }
    }
    cv_.Signal();
  }

  DirNode* Next() REQUIRES(mu_) {
    DirNode* node;
    if (!deep_.empty()) {
      node = deep_.back();
      deep_.pop_back();
    } else {
      std::pop_heap(by_inode_.begin(), by_inode_.end(), LaterInode);
      node = by_inode_.back().node;
      by_inode_.pop_back();
    }
    return node;
  }

  // The next pending directory; null when the walk is done, or (unless
  // `wait`) when none is pending now.
  DirNode* Take(bool wait) {
    base::MutexLock lock(&mu_);
    while (wait && !done_ && deep_.empty() && by_inode_.empty()) cv_.Wait();
    if (deep_.empty() && by_inode_.empty()) return nullptr;
    return Next();
  }

  // Takes a group of pending directories (one, unless the processor asks
  // for more entries at a time and more are pending), lists and prepares
  // them all, lets the processor finish preparing, then processes them.
  void Work() {
    Scratch s;
    // A working directory of this thread's own, so that moving it moves no
    // other thread (see Enter).
    s.own_cwd = start_.valid() && unshare(CLONE_FS) == 0;
    while (DirNode* node = Take(true)) {
      s.grouped = 0;
      size_t entries = 0;
      do {
        if (s.grouped == s.group.size()) s.group.emplace_back();
        Listed& l = s.group[s.grouped++];
        Gather(node, s, l);
        entries += l.count + 1;
      } while (entries < group_entries_ && s.grouped < static_cast<size_t>(max_group_) &&
               (node = Take(false)) != nullptr);
      if (base::Status p = p_.Prepared(); !p.ok()) LogError(p);
      for (size_t i = 0; i < s.grouped; ++i) Process(s.group[i], s, s.grouped > 1);
    }
  }

  // Where the calls for a directory's entries name them from: the thread's
  // own working directory, moved into the directory, when it could be
  // (AT_FDCWD), else the directory's descriptor. A call relative to a
  // descriptor makes the kernel take and drop a reference on the shared
  // descriptor each time in a process of several threads; one relative to
  // the working directory takes none, and costs one move per directory.
  static int Enter(int fd, Scratch& s) {
    if (!s.own_cwd || fchdir(fd) != 0) return fd;
    s.moved = true;
    return AT_FDCWD;
  }

  // Brings the thread back to where the process started, so that the
  // starting path (relative to it) names the same entry. False when that
  // failed; the thread then no longer moves.
  bool BackToStart(Scratch& s) {
    if (!s.moved) return true;
    if (fchdir(start_.get()) != 0) {
      s.own_cwd = false;
      return false;
    }
    s.moved = false;
    return true;
  }

  void PushChild(DirNode* node, const FileInfo& listed) {
    auto child = std::make_unique<DirNode>();
    child->parent = node;
    child->name = listed.name;
    child->ino = listed.ino;
    node->pending.fetch_add(1, std::memory_order_relaxed);
    Push(child.release());
  }

  // Reads the whole directory into scratch (names and listed types, in the
  // order the file system gives them); on an error logs it and keeps what
  // came. Reads the walk's own descriptor: a listing by path would follow a
  // link swapped in meanwhile and look the long path up again.
  void List(int fd, const std::string& dir_path, Scratch& s) {
    s.used = 0;
    while (true) {
      const long n = getdents64(fd, s.listing.get(), kListingBytes);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        LogErrno("readdir " + dir_path, err);
        return;
      }
      if (n == 0) return;
      for (long at = 0; at < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(s.listing.get() + at);
        at += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (s.used == s.entries.size()) s.entries.emplace_back();
        FileInfo& f = s.entries[s.used++];
        f.name.assign(name);
        f.mode = ListedType(d->d_type);
        f.ino = d->d_ino;
      }
    }
  }

  // Lists one directory, queues its subdirectories, and prepares its other
  // entries, each looked at once, into `l`.
  void Gather(DirNode* node, Scratch& s, Listed& l) {
    l.node = node;
    l.opened = false;
    l.count = 0;
    if (node->parent == nullptr && !BackToStart(s)) return;  // CountDown says why
    const int at = node->parent ? node->parent->fd.get() : AT_FDCWD;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (node->parent ? O_NOFOLLOW : 0);
    node->fd.Reset(openat(at, node->name.c_str(), flags));
    const int open_err = errno;
    l.dir_path = PathOf(node);
    const std::string& dir_path = l.dir_path;
    if (!node->fd.valid()) {
      LogErrno("open " + dir_path, open_err);
      return;
    }
    l.opened = true;
    open_dirs_.fetch_add(1, std::memory_order_relaxed);
    const int fd = node->fd.get();
    struct stat st;
    if (fstat(fd, &st) == 0) {
      node->self = MakeFileInfo(node->parent ? node->name : BaseOf(dir_path), st);
      node->have_self = true;
    }
    List(fd, dir_path, s);
    const int entry_dir = Enter(fd, s);
    l.entry_dir = entry_dir;

    // Sorted by index: the entries themselves are not moved about. Names
    // hold no NUL, so equal prefixes of names shorter than eight bytes mean
    // equal names; longer ones fall back to comparing the whole names.
    s.order.resize(s.used);
    for (uint32_t i = 0; i < s.used; ++i) s.order[i] = {NamePrefix(s.entries[i].name), i};
    std::sort(s.order.begin(), s.order.end(), [&e = s.entries](const SortKey& a, const SortKey& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return e[a.index].name < e[b.index].name;
    });

    // In name order: subdirectories are queued as met (their own walk looks
    // at them), every other entry gets its one status query. What is kept
    // goes to `l.kept`, its name swapped over rather than copied.
    size_t kept = 0;
    for (const SortKey& key : s.order) {
      FileInfo& f = s.entries[key.index];
      if (f.is_dir()) {
        PushChild(node, f);
        continue;
      }
      if (f.is_link() && !takes_links_) continue;
      if (fstatat(entry_dir, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        std::string path;
        AppendChildPath(path, dir_path, f.name);
        LogErrno("lstat " + path, err);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        PushChild(node, f);
        continue;
      }
      if (S_ISLNK(st.st_mode) && !takes_links_) continue;
      if (kept == l.kept.size()) l.kept.emplace_back();
      FileInfo& k = l.kept[kept++];
      k.name.swap(f.name);
      FillFileInfo(k, st);
    }
    l.count = kept;
    // The processor sees the whole listing before any of it is changed.
    if (base::Status p = p_.Prepare(entry_dir, std::span<FileInfo>(l.kept.data(), kept),
                                    node->have_self ? &node->self : nullptr);
        !p.ok()) {
      LogError(p);
    }
  }

  // Processes what Gather kept of one directory, moving into it again when
  // the thread has been elsewhere since (`reenter`).
  void Process(Listed& l, Scratch& s, bool reenter) {
    if (l.opened) {
      const int entry_dir = reenter ? Enter(l.node->fd.get(), s) : l.entry_dir;
      for (FileInfo& f : std::span<FileInfo>(l.kept.data(), l.count)) {
        const Location where{entry_dir, f.name.c_str(), l.dir_path, -1};
        if (base::Status p = p_.Processed(f, where); !p.ok()) LogError(p);
      }
    }
    CountDown(l.node, s);
  }

  // Drops one pending count; the task that drops the last one processes the
  // directory itself and goes on to its parent.
  void CountDown(DirNode* node, Scratch& s) {
    while (node != nullptr && node->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      DirNode* parent = node->parent;
      Finish(node, s);
      node = parent;
    }
  }

  void Finish(DirNode* node, Scratch& s) {
    std::unique_ptr<DirNode> owned(node);
    if (node->parent == nullptr && !BackToStart(s)) {
      // The starting path may be relative: from anywhere else it would
      // name another entry.
      LogErrno("return to the starting directory to process " + node->name, errno);
      MarkDone();
      return;
    }
    const std::string parent_path = node->parent ? PathOf(node->parent) : std::string();
    const int at = node->parent ? node->parent->fd.get() : AT_FDCWD;
    const Location where{at, node->name.c_str(), parent_path, node->fd.get()};
    if (!node->have_self) {
      // Never opened: the start is looked at through links, others are not.
      struct stat st;
      if (fstatat(at, node->name.c_str(), &st, node->parent ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
        // Without its information the directory cannot be processed; skip it.
        const int err = errno;
        LogErrno("stat " + where.path(), err);
      } else if (!S_ISLNK(st.st_mode)) {
        node->self = MakeFileInfo(node->parent ? node->name : BaseOf(node->name), st);
        node->have_self = true;
      }
    }
    if (node->have_self) {
      if (base::Status s = p_.Processed(node->self, where); !s.ok()) LogError(s);
    }
    if (node->fd.valid()) {
      node->fd.Reset();
      open_dirs_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (node->parent == nullptr) {
      // A starting path that is a link: the walk took the directory it
      // leads to; a processor of links gets the link as well.
      struct stat st;
      if (takes_links_ && fstatat(AT_FDCWD, node->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        FileInfo link = MakeFileInfo(BaseOf(node->name), st);
        if (base::Status s = p_.Processed(link, Location::At(node->name)); !s.ok()) LogError(s);
      }
      MarkDone();
    }
  }

  void MarkDone() {
    {
      base::MutexLock lock(&mu_);
      done_ = true;
    }
    cv_.SignalAll();
  }

  void LogError(const base::Status& s) {
    errors_.fetch_add(1, std::memory_order_relaxed);
    LogLine(s.message());
  }

  void LogErrno(const std::string& what, int err) { LogError(base::Status::FromErrno(what, err)); }

  // Directories of one group at most.
  static constexpr int kMaxGroup = 64;

  Interface& p_;
  const bool takes_links_;
  const size_t group_entries_;
  const int max_group_;
  const int threads_;
  const int max_open_;
  base::UniqueFd start_;  // the process's working directory; set before the threads start
  std::atomic<size_t> errors_{0};
  std::atomic<int> open_dirs_{0};  // directories holding a descriptor
  base::Mutex mu_;
  base::CondVar cv_{&mu_};
  std::vector<Pending> by_inode_ GUARDED_BY(mu_);  // a heap, lowest inode on top
  std::vector<DirNode*> deep_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
};

}  // namespace

size_t Walker(const std::string& path_dir, Interface& p, WalkOptions options) {
  int threads = options.threads;
  if (threads <= 0) {
    // The processors this process may run on, not all the machine has.
    cpu_set_t set;
    threads = sched_getaffinity(0, sizeof(set), &set) == 0
                  ? CPU_COUNT(&set)
                  : static_cast<int>(std::thread::hardware_concurrency());
    threads = std::max(threads, 2);
  }
  int max_open = options.max_open_dirs;
  if (max_open <= 0) {
    // A quarter of what the process may open leaves room for the rest of
    // the program (and for the stack's depth beyond the cap).
    struct rlimit lim;
    const rlim_t files = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
    max_open = static_cast<int>(std::clamp<rlim_t>(files / 4, 16, 4096));
  }
  WalkPool pool(p, threads, max_open);
  pool.Run(path_dir);
  p.Finish();
  return pool.errors();
}

}  // namespace tamsel
