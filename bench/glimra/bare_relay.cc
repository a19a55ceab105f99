// The least a one-thread byte relay can do, as an anchor for the relay
// benchmark: one viewer at a time, both directions on one thread, no
// parsing, no framing. The target's bytes go through the kernel (splice
// into a pipe, splice out) or, with "copy", through one 1 MiB buffer (read,
// write); the viewer's bytes are copied. Whatever a relay that moves every
// byte on the thread that read it reaches on a machine, this reaches too,
// so the benchmark shows how far from that ceiling each relay is.
//
// usage: glimra_bare_relay PORT TARGET_PORT splice|copy
// Prints "ready" once it listens.
#include <fcntl.h>
#include <poll.h>

#include <csignal>
#include <string>
#include <vector>

#include "bench/glimra/synth_common.h"

namespace {

// Moves what one side has to the other; false when the side has gone.
bool Copy(int from, int to, std::vector<char>& buf) {
  ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
  return n > 0 && synth::WriteAll(to, buf.data(), static_cast<size_t>(n));
}

bool Splice(int from, int to, const int pipe[2]) {
  ssize_t n = ::splice(from, nullptr, pipe[1], nullptr, 1 << 20, SPLICE_F_MOVE);
  if (n <= 0) return false;
  while (n > 0) {
    ssize_t w = ::splice(pipe[0], nullptr, to, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
    if (w <= 0) return false;
    n -= w;
  }
  return true;
}

void Serve(int viewer, const std::string& target_port, bool splice) {
  int target = synth::Dial("127.0.0.1", target_port);
  if (target < 0) return;
  synth::SetNoDelay(viewer);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) synth::Die("pipe");
  ::fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);
  std::vector<char> buf(1 << 20);
  pollfd fds[2] = {{viewer, POLLIN, 0}, {target, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents && !Copy(viewer, target, buf)) break;
    if (fds[1].revents && !(splice ? Splice(target, viewer, pipe) : Copy(target, viewer, buf)))
      break;
  }
  ::close(pipe[0]);
  ::close(pipe[1]);
  ::close(target);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT TARGET_PORT splice|copy\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const bool splice = std::string(argv[3]) == "splice";
  synth::ListenAndServe(argv[1], [&](int fd) {
    Serve(fd, argv[2], splice);
    ::close(fd);
  });
}
