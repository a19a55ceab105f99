// Times the start-up inventory of this machine (TakeInventory plus the
// encoding of the registration line) against its anchor, one run of an
// external program (/bin/true, spawned and waited for), which the inventory
// is built to avoid.
//
// usage: node_inventory_bench [ROUNDS]; prints one Markdown table row.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "node/hardware.h"
#include "node/register.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double median_ms;
  double max_ms;
};

Stats Measure(int rounds, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds < 1) rounds = 1;
  size_t bytes = 0;
  Stats inv = Measure(rounds, [&] {
    node::Register r;
    r.Message.Action = "register";
    r.Message.Config = "[]";
    r.Message.Info.inventory = node::TakeInventory();
    r.Address = r.Message.Info.inventory.node.machineid;
    auto line = r.Encode();
    bytes = line.ok() ? line->size() : 0;
  });
  Stats spawn = Measure(rounds, [] {
    pid_t pid;
    char arg0[] = "/bin/true";
    char* args[] = {arg0, nullptr};
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, args, environ) == 0) {
      waitpid(pid, nullptr, 0);
    }
  });
  std::printf("%s", fmt::format("| {} | {:.2f} | {:.2f} | {} | {:.2f} | {:.2f} | {:.1f} |\n",
                                rounds, inv.median_ms, inv.max_ms, bytes, spawn.median_ms,
                                spawn.max_ms, inv.median_ms / spawn.median_ms)
                        .c_str());
  return 0;
}
