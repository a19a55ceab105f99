// Node lines per second through the sample web application's gate handler
// (examples/gate/handler.php), as a program run for every line (cli.php)
// and through a FastCGI pool of as many workers as processors (fcgi.php),
// side by side in interleaved rounds. N callers stand for N nodes sending
// at once, each waiting for its previous line as a node connection does.
// Per method: lines per second, the added latency of one line (p50, p99)
// and this process's processor time per line (the server's share; the
// program gate's own PHP processes and the pool's workers are not in it).
//
// usage: gate_fcgi_bench EXAMPLES_GATE_DIR [--seconds S] [--rounds R] [--nodes N]...
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/base64.h"
#include "lib/log.h"
#include "lib/testing/php_fpm.h"
#include "lib/testing/test_util.h"
#include "server/gate.h"
#include "server/gate_fcgi.h"
#include "server/gate_spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Totals {
  std::vector<double> latencies_ms;
  double seconds = 0, cpu = 0;
  size_t lines = 0;
  std::string per_round;  // lines per second of each round
};

// `nodes` callers send lines to `gate` for `seconds`.
void Round(const std::string& gate, int nodes, double seconds, Totals& t) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(nodes));
  std::vector<std::thread> callers;
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  for (int n = 0; n < nodes; ++n) {
    callers.emplace_back([&, n] {
      const std::string line = "{\"Address\":\"bench-" + std::to_string(n) +
                               "\",\"Message\":{\"Action\":\"statusjob\",\"job_id\":\"j" +
                               std::to_string(n) + "\",\"status\":3}}\n";
      const std::string b64 = base::Base64Encode(line);
      while (!stop) {
        auto t0 = Clock::now();
        server::SendToPHP(gate, b64);
        lat[static_cast<size_t>(n)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& c : callers) c.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  t.seconds += took;
  t.cpu += CpuSeconds() - cpu0;
  size_t lines = 0;
  for (auto& l : lat) {
    lines += l.size();
    t.latencies_ms.insert(t.latencies_ms.end(), l.begin(), l.end());
  }
  t.lines += lines;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%.0f", t.per_round.empty() ? "" : ", ",
                static_cast<double>(lines) / took);
  t.per_round += buf;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s EXAMPLES_GATE_DIR [--seconds S] [--rounds R] [--nodes N]...\n",
                 argv[0]);
    return 2;
  }
  const std::string gate_dir = argv[1];
  double seconds = 3;
  int rounds = 3;
  std::vector<int> node_counts;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--nodes") == 0) node_counts.push_back(std::atoi(argv[i + 1]));
  }
  if (node_counts.empty()) node_counts = {10, 100};
  if (!server::StartGateHelper().ok()) return 1;
  if (!testing_util::PhpFpm::Available()) {
    std::fprintf(stderr, "no php-fpm\n");
    return 1;
  }

  testing_util::TempDir dir;
  setenv("VELTO_DEMO_DIR", dir.path().c_str(), 1);
  const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  testing_util::PhpFpm pool(workers);
  if (!pool.Start()) {
    std::fprintf(stderr, "php-fpm did not start: %s\n", pool.Log().c_str());
    return 1;
  }
  server::SetFcgiPerAddress(static_cast<size_t>(workers));
  lib::LogInit(lib::kLogTimeFormat, dir.File("server.log"), false);

  struct Method {
    const char* name;
    std::string gate;
  };
  const Method methods[] = {
      {"program (cli.php)", gate_dir + "/cli.php"},
      {"FastCGI (fcgi.php)", "fcgi+unix:" + pool.socket_path() + gate_dir + "/fcgi.php"},
  };
  std::printf(
      "| nodes | gate | lines | lines/s | each round | ratio | p50 ms | p99 ms | server CPU "
      "ms/line |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (int nodes : node_counts) {
    std::vector<Totals> totals(std::size(methods));
    for (int r = 0; r < rounds; ++r) {
      for (size_t m = 0; m < std::size(methods); ++m)
        Round(methods[m].gate, nodes, seconds, totals[m]);
    }
    const double anchor = static_cast<double>(totals[0].lines) / totals[0].seconds;
    for (size_t m = 0; m < std::size(methods); ++m) {
      const Totals& t = totals[m];
      const double rate = static_cast<double>(t.lines) / t.seconds;
      std::printf("| %d | %s | %zu | %.0f | %s | %.1f | %.2f | %.2f | %.3f |\n", nodes,
                  methods[m].name, t.lines, rate, t.per_round.c_str(), rate / anchor,
                  Percentile(t.latencies_ms, 0.50), Percentile(t.latencies_ms, 0.99),
                  1000 * t.cpu / static_cast<double>(t.lines));
    }
    std::fflush(stdout);
  }
  // The handler records every call; a short count means calls went astray.
  std::string errors = testing_util::ReadFile(dir.File("server.log"));
  if (errors.find("PHP Error") != std::string::npos) {
    std::fprintf(stderr, "some calls failed, see the gate's log lines\n");
    return 1;
  }
  return 0;
}
