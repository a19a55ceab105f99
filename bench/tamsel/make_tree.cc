// Builds a benchmark tree: DIRS directories of FILES empty files each under
// ROOT, every entry owned by UID:GID. Directories are filled by several
// threads so that a million entries take seconds, not minutes.
//
//   tamsel_bench_tree ROOT DIRS FILES UID GID
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s ROOT DIRS FILES UID GID\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const int dirs = std::atoi(argv[2]);
  const int files = std::atoi(argv[3]);
  const uid_t uid = static_cast<uid_t>(std::atol(argv[4]));
  const gid_t gid = static_cast<gid_t>(std::atol(argv[5]));
  if (mkdir(root.c_str(), 0755) != 0 || lchown(root.c_str(), uid, gid) != 0) {
    std::perror(root.c_str());
    return 1;
  }
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (int d; (d = next.fetch_add(1)) < dirs;) {
      // Spread over 100 middle directories so the tree has some depth.
      std::string mid = root + "/m" + std::to_string(d % 100);
      if (mkdir(mid.c_str(), 0755) == 0) (void)lchown(mid.c_str(), uid, gid);
      std::string dir = mid + "/d" + std::to_string(d);
      if (mkdir(dir.c_str(), 0755) != 0) {
        failed = true;
        continue;
      }
      int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      (void)fchown(dfd, uid, gid);
      for (int f = 0; f < files; ++f) {
        std::string name = "f" + std::to_string(f);
        // Mostly data files, one in twenty executable, one in a thousand
        // set-user-id, roughly as on a system's root file system.
        mode_t mode = (f == 0 && d % 10 == 0) ? 04755 : (f % 20 == 1 ? 0755 : 0644);
        int fd = openat(dfd, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
          failed = true;
          continue;
        }
        (void)fchown(fd, uid, gid);
        (void)fchmod(fd, mode);
        close(fd);
      }
      close(dfd);
    }
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < 8; ++i) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  return failed ? 1 : 0;
}
