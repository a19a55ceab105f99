#include "server/gate.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/syscall.h"
#include "lib/base/unique_fd.h"
#include "lib/log.h"
#include "server/gate_spawn.h"

namespace server {
namespace {

base::Result<std::pair<base::UniqueFd, base::UniqueFd>> Pipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return base::Status::FromErrno("pipe", errno);
  return std::make_pair(base::UniqueFd(p[0]), base::UniqueFd(p[1]));
}

// Reads both pipes until both reach end of stream; stdout is kept, stderr
// dropped.
void Drain(int out_fd, int err_fd, std::string& out) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    if (base::RetryEintr([&] { return poll(fds, 2, -1); }) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = base::RetryEintr([&] { return read(fds[i].fd, buf, sizeof buf); });
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else if (i == 0) {
        out.append(buf, static_cast<size_t>(n));
      }
    }
  }
}

}  // namespace

GateResult RunGateCaptured(const std::string& program, const std::vector<std::string>& args) {
  GateResult r;
  auto out = Pipe();
  auto err = Pipe();
  if (!out.ok() || !err.ok()) {
    r.status = out.ok() ? err.status() : out.status();
    return r;
  }
  base::Result<GateChild> child =
      StartGateChild(program, args, NullIn(), out->second.get(), err->second.get());
  // Our write ends must go before reading, or the reads never see the end.
  out->second.Reset();
  err->second.Reset();
  if (!child.ok()) {
    r.status = child.status();
    return r;
  }
  Drain(out->first.get(), err->first.get(), r.output);
  // Closed before waiting: should reading have stopped early, a child
  // blocked on a full pipe then gets an error instead of waiting forever.
  out->first.Reset();
  err->first.Reset();
  r.status = child->Wait();
  return r;
}

base::Status RunGateJob(const std::string& program, const std::vector<std::string>& args,
                        int stdout_fd) {
  base::Result<GateChild> child = StartGateChild(program, args, NullIn(), stdout_fd, NullOut());
  if (!child.ok()) return child.status();
  return child->Wait();
}

void SendToPHP(const std::string& gate_cmd, const std::string& base64_message) {
  lib::LogWrite(gate_cmd + " message receive " + base64_message + "\n");
  GateResult r = RunGateCaptured(gate_cmd, {"message", "receive", base64_message});
  lib::LogWrite("PHP вернул:" + r.output);
  if (!r.status.ok()) lib::LogWrite("PHP Error: " + r.status.message() + " " + r.output);
}

}  // namespace server
