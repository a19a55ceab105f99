// Resident memory of the calling process, for the benchmarks that measure
// memory per connection. Stateless; safe from any thread.
#ifndef VELTO_BENCH_PROCESS_RSS_H_
#define VELTO_BENCH_PROCESS_RSS_H_

#include <unistd.h>

#include <cstdio>

namespace bench {

// Resident set size in KiB from /proc/self/statm; 0 when it cannot be read.
inline long ProcessRssKiB() {
  long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace bench

#endif  // VELTO_BENCH_PROCESS_RSS_H_
