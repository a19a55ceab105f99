// Times the ways of asking whether a file has a capability attribute, the
// query the re-owning walk makes for every regular file it changes, on a
// tree made by tamsel_bench_tree (ROOT/m*/d*/f*).
//
//   tamsel_bench_cap_query ROOT THREADS ROUNDS [VARIANT]
//
// Each thread takes whole leaf directories, moves its own working directory
// into one (as the walk does), lists it, and for every name makes the status
// query first (untimed: the walk's name lookups meet a warm entry too) and
// then the timed query. Every variant runs once per round, the variants of
// a round one after the other, so a change of load shows in every variant
// of that round. Prints one row per variant and round: nanoseconds per call
// (the sum over threads of the time inside the timed calls, over calls, the
// clock's own cost included: see the "clock only" row) and the wall time.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long kGetXattrAt = 464;
constexpr long kListXattrAt = 465;
constexpr char kCaps[] = "security.capability";

struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// One query: the directory's descriptor, its path, the entry's name, a
// scratch buffer for the full path. Returns the call's result; an
// unexpected error ends the run, since its timing would mean nothing.
using Query = long (*)(int dir_fd, const std::string& dir, const char* name, std::string& full);

long ClockOnly(int, const std::string&, const char*, std::string&) { return 0; }

// The cost of entering and leaving the kernel at all.
long EmptyCall(int, const std::string&, const char*, std::string&) { return syscall(SYS_getppid); }

long StatusQuery(int, const std::string&, const char* name, std::string&) {
  struct stat st;
  return fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW);
}

long ListAt(int, const std::string&, const char* name, std::string&) {
  char names[256];
  return syscall(kListXattrAt, AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, names, sizeof(names));
}

// Only the names' total length: no buffer to fill, but a file with any
// attribute at all (an access list, a security label) needs a second call.
long ListAtSizeZero(int, const std::string&, const char* name, std::string&) {
  return syscall(kListXattrAt, AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, nullptr, 0);
}

long ListAtDirFd(int dir_fd, const std::string&, const char* name, std::string&) {
  char names[256];
  return syscall(kListXattrAt, dir_fd, name, AT_SYMLINK_NOFOLLOW, names, sizeof(names));
}

long GetAtSizeZero(int, const std::string&, const char* name, std::string&) {
  XattrArgs args{0, 0, 0};
  return syscall(kGetXattrAt, AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, kCaps, &args, sizeof(args));
}

long GetAtBuffer(int, const std::string&, const char* name, std::string&) {
  char buf[64];
  XattrArgs args{reinterpret_cast<uintptr_t>(buf), sizeof(buf), 0};
  return syscall(kGetXattrAt, AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, kCaps, &args, sizeof(args));
}

long LGetRelative(int, const std::string&, const char* name, std::string&) {
  return lgetxattr(name, kCaps, nullptr, 0);
}

long LListRelative(int, const std::string&, const char* name, std::string&) {
  char names[256];
  return llistxattr(name, names, sizeof(names));
}

long LGetFullPath(int, const std::string& dir, const char* name, std::string& full) {
  full.assign(dir);
  full.push_back('/');
  full.append(name);
  return lgetxattr(full.c_str(), kCaps, nullptr, 0);
}

struct Variant {
  const char* name;
  Query query;
};

const Variant kVariants[] = {
    {"clock only", ClockOnly},
    {"getppid (no lookup)", EmptyCall},
    {"status query (fstatat)", StatusQuery},
    {"listxattrat, AT_FDCWD", ListAt},
    {"listxattrat, directory fd", ListAtDirFd},
    {"listxattrat size 0", ListAtSizeZero},
    {"getxattrat size 0", GetAtSizeZero},
    {"getxattrat 64-byte buffer", GetAtBuffer},
    {"lgetxattr size 0, bare name", LGetRelative},
    {"llistxattr, bare name", LListRelative},
    {"lgetxattr size 0, full path", LGetFullPath},
};

bool Expected(long r) { return r >= 0 || errno == ENODATA || errno == EOPNOTSUPP; }

uint64_t Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::vector<std::string> LeafDirs(const std::string& root) {
  std::vector<std::string> out;
  DIR* top = opendir(root.c_str());
  if (top == nullptr) return out;
  while (dirent* m = readdir(top)) {
    if (m->d_name[0] != 'm') continue;
    const std::string mid = root + "/" + m->d_name;
    DIR* d = opendir(mid.c_str());
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == 'd') out.push_back(mid + "/" + e->d_name);
    }
    closedir(d);
  }
  closedir(top);
  std::sort(out.begin(), out.end());
  return out;
}

struct Totals {
  std::atomic<uint64_t> ns{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> failed{false};
};

void Worker(const std::vector<std::string>& dirs, std::atomic<size_t>& next, Query q, Totals& t) {
  if (unshare(CLONE_FS) != 0) {
    t.failed = true;
    return;
  }
  std::vector<std::string> names;
  std::string full;
  uint64_t ns = 0, calls = 0;
  for (size_t i; (i = next.fetch_add(1)) < dirs.size();) {
    const int fd = open(dirs[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fchdir(fd) != 0) {
      t.failed = true;
      return;
    }
    names.clear();
    DIR* d = fdopendir(dup(fd));
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string& n : names) {
      struct stat st;
      if (fstatat(AT_FDCWD, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) t.failed = true;
      const uint64_t t0 = Now();
      const long r = q(fd, dirs[i], n.c_str(), full);
      ns += Now() - t0;
      if (!Expected(r)) {
        std::fprintf(stderr, "%s/%s: %s\n", dirs[i].c_str(), n.c_str(), std::strerror(errno));
        t.failed = true;
      }
      ++calls;
    }
    close(fd);
  }
  t.ns += ns;
  t.calls += calls;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s ROOT THREADS ROUNDS [VARIANT]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> dirs = LeafDirs(argv[1]);
  const int threads = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);
  // Optional: only the variants whose name holds this text.
  const char* only = argc > 4 ? argv[4] : nullptr;
  if (dirs.empty() || threads < 1) {
    std::fprintf(stderr, "no leaf directories under %s\n", argv[1]);
    return 1;
  }
  for (int r = 1; r <= rounds; ++r) {
    for (const Variant& v : kVariants) {
      if (only != nullptr && std::strstr(v.name, only) == nullptr) continue;
      Totals t;
      std::atomic<size_t> next{0};
      const uint64_t start = Now();
      std::vector<std::thread> pool;
      for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] { Worker(dirs, next, v.query, t); });
      }
      for (std::thread& th : pool) th.join();
      const double wall = static_cast<double>(Now() - start) / 1e9;
      if (t.failed) {
        std::fprintf(stderr, "%s: a call failed\n", v.name);
        return 1;
      }
      std::printf("| %d | %d | %s | %.0f | %.3f |\n", threads, r, v.name,
                  static_cast<double>(t.ns) / static_cast<double>(t.calls), wall);
      std::fflush(stdout);
    }
  }
  return 0;
}
