#include "server/gate.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "lib/base/syscall.h"
#include "lib/base/unique_fd.h"
#include "lib/log.h"
#include "server/gate_fcgi.h"
#include "server/gate_slots.h"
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

// Output kept from one FastCGI call: a node line's answer, a job's log.
constexpr size_t kFcgiLineOutput = 1 << 20;
constexpr size_t kFcgiJobOutput = 16 << 20;
// How long a gate that cannot start for lack of descriptors or processes is
// tried again before the call is given up.
constexpr auto kSpawnRetryFor = std::chrono::seconds(120);

GateSlots& SpawnSlots() {
  static auto* slots = new GateSlots(DefaultGateMax());
  return *slots;
}

// A failure to start that goes away by itself once other gates have ended:
// no descriptors (EMFILE, ENFILE), no processes (EAGAIN) or memory (ENOMEM).
bool OutOfResources(const base::Status& st) { return st.code() == base::StatusCode::kUnavailable; }

// Runs `start` (which returns a status, or something with one) again after
// a growing pause while it fails for lack of resources.
template <typename F>
auto RetryWhileShort(const std::string& program, F start) {
  auto deadline = std::chrono::steady_clock::now() + kSpawnRetryFor;
  auto pause = std::chrono::milliseconds(20);
  bool logged = false;
  while (true) {
    auto r = start();
    const base::Status& st = [&]() -> const base::Status& {
      if constexpr (std::is_same_v<decltype(r), base::Status>)
        return r;
      else
        return r.status;
    }();
    if (!OutOfResources(st) || std::chrono::steady_clock::now() >= deadline) return r;
    if (!logged) {
      lib::LogWrite("Гейт " + program + " не запущен (" + st.message() + "), повтор");
      logged = true;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

GateResult CallGate(const std::string& gate_cmd, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) {
  if (IsFcgiGate(gate_cmd)) {
    auto pool = FcgiPoolFor(gate_cmd);
    if (!pool.ok()) return GateResult{"", pool.status()};
    FcgiGatePool::Reply reply = (*pool)->Call(args, kFcgiLineOutput, env);
    return GateResult{std::move(reply.body), std::move(reply.status)};
  }
  GateSlots::Hold hold(SpawnSlots());
  return RetryWhileShort(gate_cmd, [&] { return RunGateCaptured(gate_cmd, args, env); });
}

}  // namespace

size_t DefaultGateMax() { return 4 * std::max(1u, std::thread::hardware_concurrency()); }

void SetGateMax(size_t max_spawned) { SpawnSlots().SetLimit(max_spawned); }

GateResult RunGateCaptured(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  GateResult r;
  auto out = Pipe();
  auto err = Pipe();
  if (!out.ok() || !err.ok()) {
    r.status = out.ok() ? err.status() : out.status();
    return r;
  }
  base::Result<GateChild> child =
      StartGateChild(program, args, NullIn(), out->second.get(), err->second.get(), env);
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
  if (IsFcgiGate(program)) {
    auto pool = FcgiPoolFor(program);
    if (!pool.ok()) return pool.status();
    FcgiGatePool::Reply reply = (*pool)->Call(args, kFcgiJobOutput, {});
    base::Status written = base::WriteAll(stdout_fd, reply.body);
    return reply.status.ok() ? written : reply.status;
  }
  GateSlots::Hold hold(SpawnSlots());
  return RetryWhileShort(program, [&]() -> base::Status {
    base::Result<GateChild> child = StartGateChild(program, args, NullIn(), stdout_fd, NullOut());
    if (!child.ok()) return child.status();
    return child->Wait();
  });
}

void SendToPHP(const std::string& gate_cmd, const std::string& base64_message,
               const std::vector<std::string>& env) {
  lib::LogWrite(gate_cmd + " message receive " + base64_message + "\n");
  GateResult r = CallGate(gate_cmd, {"message", "receive", base64_message}, env);
  lib::LogWrite("PHP вернул:" + r.output);
  if (!r.status.ok()) lib::LogWrite("PHP Error: " + r.status.message() + " " + r.output);
}

}  // namespace server
