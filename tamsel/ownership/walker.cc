#include "tamsel/ownership/walker.h"

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/file_util.h"
#include "lib/base/status.h"
#include "lib/base/unique_fd.h"
#include "tamsel/ownership/log_line.h"
#include "tamsel/ownership/path.h"

namespace tamsel {

namespace {

// One directory of the walk. Owned by the pool from the moment it is queued
// until its own entry has been processed.
struct DirNode {
  DirNode* parent = nullptr;  // null for the starting directory
  // The name inside the parent; the cleaned path for the start. Full paths
  // are built when needed, not kept: a chain of pending directories holds
  // each name once, so memory grows with the depth, not its square.
  std::string name;
  base::UniqueFd fd;  // open while anything inside it is pending
  // The node's own listing plus one per subdirectory not yet finished.
  std::atomic<int> pending{1};
};

std::string PathOf(const DirNode* node) {
  std::vector<const DirNode*> chain;
  for (; node != nullptr; node = node->parent) chain.push_back(node);
  std::string path = chain.back()->name;
  for (size_t i = chain.size() - 1; i-- > 0;) {
    if (path == ".") {
      path.clear();
    } else if (path != "/") {
      path.push_back('/');
    }
    path += chain[i]->name;
  }
  return path;
}

std::string ChildPath(const std::string& parent, const std::string& name) {
  if (parent == ".") return name;
  if (parent == "/") return "/" + name;
  return parent + "/" + name;
}

// Reads the whole directory through a copy of the walk's own descriptor
// (a listing by path would follow a link swapped in meanwhile and look the
// long path up again); on an error logs it and keeps what came.
std::vector<std::string> ListSorted(int dir_fd, const std::string& path,
                                    const std::function<void(const base::Status&)>& log) {
  std::vector<std::string> names;
  base::UniqueFd copy(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) {
    log(base::Status::FromErrno("open " + path, errno));
    return names;
  }
  base::Result<base::ScopedDir> dir = base::ScopedDir::FromFd(std::move(copy), path);
  if (!dir.ok()) {
    log(dir.status());
    return names;
  }
  while (true) {
    base::Result<const dirent*> e = dir->Next(path);
    if (!e.ok()) log(e.status());
    if (!e.ok() || *e == nullptr) break;
    const char* name = (*e)->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class WalkPool {
 public:
  WalkPool(Interface& p, int threads) : p_(p), takes_links_(p.TakesLinks()), threads_(threads) {}

  size_t errors() const { return errors_.load(); }

  void Run(const std::string& path_dir) {
    auto root = std::make_unique<DirNode>();
    root->name = CleanPath(path_dir);
    Push(root.release());
    std::vector<std::thread> workers;
    for (int i = 0; i < threads_; ++i) workers.emplace_back([this] { Work(); });
    for (std::thread& t : workers) t.join();
  }

 private:
  void Push(DirNode* node) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Last in, first out: the walk goes deep first, so only the
      // directories on the current paths hold descriptors open.
      stack_.push_back(node);
    }
    cv_.notify_one();
  }

  void Work() {
    while (true) {
      DirNode* node;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return done_ || !stack_.empty(); });
        if (stack_.empty()) return;
        node = stack_.back();
        stack_.pop_back();
      }
      Walk(node);
    }
  }

  // Lists one directory, processes its non-directories and queues its
  // subdirectories.
  void Walk(DirNode* node) {
    const int at = node->parent ? node->parent->fd.get() : AT_FDCWD;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (node->parent ? O_NOFOLLOW : 0);
    node->fd.Reset(openat(at, node->name.c_str(), flags));
    const std::string dir_path = PathOf(node);
    if (!node->fd.valid()) {
      LogErrno("open " + dir_path, errno);
    } else {
      // Every entry is looked at once, here; the processor sees the whole
      // listing before any of it is changed.
      std::vector<FileInfo> entries;
      for (std::string& name :
           ListSorted(node->fd.get(), dir_path, [this](const base::Status& s) { LogError(s); })) {
        struct stat st;
        if (fstatat(node->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          LogErrno("lstat " + ChildPath(dir_path, name), errno);
          continue;
        }
        if (S_ISLNK(st.st_mode) && !takes_links_) continue;
        entries.push_back(MakeFileInfo(std::move(name), st));
      }
      if (base::Status s = p_.Prepare(node->fd.get(), entries); !s.ok()) LogError(s);
      for (FileInfo& info : entries) {
        if (info.is_dir()) {
          auto child = std::make_unique<DirNode>();
          child->parent = node;
          child->name = std::move(info.name);
          node->pending.fetch_add(1, std::memory_order_relaxed);
          Push(child.release());
          continue;
        }
        Location where{node->fd.get(), info.name, ChildPath(dir_path, info.name)};
        if (base::Status s = p_.Processed(info, where); !s.ok()) LogError(s);
      }
    }
    CountDown(node);
  }

  // Drops one pending count; the task that drops the last one processes the
  // directory itself and goes on to its parent.
  void CountDown(DirNode* node) {
    while (node != nullptr && node->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      DirNode* parent = node->parent;
      Finish(node);
      node = parent;
    }
  }

  void Finish(DirNode* node) {
    std::unique_ptr<DirNode> owned(node);
    const std::string path = PathOf(node);
    const int at = node->parent ? node->parent->fd.get() : AT_FDCWD;
    struct stat st;
    bool have_info;
    if (node->fd.valid()) {
      // Looked at again through its own descriptor (not the listing's
      // status): a directory renamed into place between the listing and
      // the open must be judged by its own owner.
      have_info = fstat(node->fd.get(), &st) == 0;
    } else {
      // Never opened: the start is looked at through links, others are not.
      have_info = fstatat(at, node->name.c_str(), &st, node->parent ? AT_SYMLINK_NOFOLLOW : 0) == 0;
      if (have_info && S_ISLNK(st.st_mode)) return;
    }
    if (!have_info) {
      // Without its information the directory cannot be processed; skip it.
      LogErrno("stat " + path, errno);
    } else {
      FileInfo info = MakeFileInfo(node->parent ? node->name : BaseOf(path), st);
      // The parent's listing prepared every directory below the start.
      info.prepared = node->parent != nullptr;
      Location where{at, node->name, path, node->fd.get()};
      if (base::Status s = p_.Processed(info, where); !s.ok()) LogError(s);
    }
    node->fd.Reset();
    if (node->parent == nullptr) {
      // A starting path that is a link: the walk took the directory it
      // leads to; a processor of links gets the link as well.
      if (takes_links_ && fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        FileInfo link = MakeFileInfo(BaseOf(path), st);
        if (base::Status s = p_.Processed(link, Location::At(path)); !s.ok()) LogError(s);
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
      }
      cv_.notify_all();
    }
  }

  void LogError(const base::Status& s) {
    errors_.fetch_add(1, std::memory_order_relaxed);
    LogLine(s.message());
  }

  void LogErrno(const std::string& what, int err) { LogError(base::Status::FromErrno(what, err)); }

  Interface& p_;
  const bool takes_links_;
  const int threads_;
  std::atomic<size_t> errors_{0};
  std::mutex mu_;  // guards stack_ and done_
  std::condition_variable cv_;
  std::vector<DirNode*> stack_;
  bool done_ = false;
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
  WalkPool pool(p, threads);
  pool.Run(path_dir);
  p.Finish();
  return pool.errors();
}

}  // namespace tamsel
