// Job results on disk: the marker files of a job in the run directory
// (.finished, .sended, .canceled), reading the exit code, the periodic
// running report, and the scan that finds results not yet delivered. The
// JobReporter (job_reporter.h) sends them.
//
// Files of job ID live in RUN = <VeltoRoot>/run as RUN/ID.<ext>. A result
// counts as delivered (.sended) only once the server's side has
// acknowledged every byte of its "resultjob" line.
//
// Free functions here are stateless and safe from any thread. A
// RunningReport is started and stopped by one job thread.
#ifndef VELTO_NODE_JOBS_JOB_RESULTS_H_
#define VELTO_NODE_JOBS_JOB_RESULTS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/mutex.h"
#include "lib/base/status.h"

namespace node {

// Marker file extensions.
inline constexpr std::string_view kFinishedExt = ".finished";
inline constexpr std::string_view kSendedExt = ".sended";
inline constexpr std::string_view kCanceledExt = ".canceled";

// The exit code in a text: its digits wherever they stand, read as decimal;
// 1 when there are none or they overflow a signed 64-bit integer.
int64_t GetCode(std::string_view text);

// Creates `path` empty (an existing file is emptied), mode 0666 before the
// process's file-creation mask.
base::Status CreateMarker(const std::string& path);

// Removes everything inside `dir`; errors are ignored.
void DeleteFiles(const std::string& dir);

// Distinct job identifiers of the entries in `run_dir` (each name without
// its last extension), whether or not the listing failed part way; a listing
// error is returned in `err`.
std::set<std::string> JobIdsInRunDir(const std::string& run_dir, base::Status* err);

// The identifiers of `JobIdsInRunDir` that have no .sended mark. An
// identifier whose mark cannot be checked, or that no job could have had
// (the empty one of a name like ".x"), is left out.
std::set<std::string> UndeliveredJobs(const std::string& run_dir, base::Status* err);

// The periodic report of a running job: `tick` runs every `period` on a
// thread of its own until Stop. Stop hands the stop over: it returns once the
// report thread has taken it, which happens only between ticks.
class RunningReport {
 public:
  RunningReport(std::chrono::milliseconds period, std::function<void()> tick);
  ~RunningReport();
  RunningReport(const RunningReport&) = delete;
  RunningReport& operator=(const RunningReport&) = delete;
  void Stop();

 private:
  void Run();

  std::chrono::milliseconds period_;
  std::function<void()> tick_;
  base::Mutex mu_;
  base::CondVar cv_{&mu_};
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace node

#endif  // VELTO_NODE_JOBS_JOB_RESULTS_H_
