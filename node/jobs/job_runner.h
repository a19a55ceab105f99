// JobRunner: runs the jobs the server hands out and cancels them. A job
// becomes its script in the run directory, runs through the launcher
// (<VeltoRoot>/bin/jail ID) under a new pseudo-terminal on the thread that
// received it, and is watched until its multiplexer (launcher + 2) is gone;
// its statuses and result go out through the JobReporter.
//
// Ownership: the runner owns the job table (job identifier -> launcher
// process number) and its lock, and the process operations (replaceable
// for tests before the first job). The configuration and timings belong to
// the Node and are read-only once the node runs; the reporter and the
// up-link lookup must outlive the runner.
//
// Threads: every method is safe from any thread; each job runs on the
// thread that called inEventNewJob. No I/O happens under the table's lock.
#ifndef VELTO_NODE_JOBS_JOB_RUNNER_H_
#define VELTO_NODE_JOBS_JOB_RUNNER_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "lib/base/mutex.h"
#include "node/config.h"
#include "node/jobs/job_reporter.h"
#include "node/jobs/pty_process.h"
#include "node/link/line_sender.h"

namespace node {

class JobRunner {
 public:
  // The server link as it is now, or null before there is one.
  using Uplink = std::function<std::shared_ptr<LineSender>()>;

  JobRunner(const Config& cfg, const LinkTimings& timings, const JobReporter* reporter,
            Uplink uplink)
      : cfg_(cfg), timings_(timings), reporter_(*reporter), uplink_(std::move(uplink)) {}
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Before the first job only.
  void SetProcessOps(std::shared_ptr<ProcessOps> procs) { procs_ = std::move(procs); }

  // Runs one job to its end; returns once its result has been sent.
  void inEventNewJob(LineSender& client, const std::string& line) EXCLUDES(mu_);
  void inEventCancelJob(LineSender& client, const std::string& job_id) EXCLUDES(mu_);

  // Drops the job from the table and sends its result (JobReporter's
  // outSendJobResult).
  void FinishJob(LineSender& client, const std::string& f, const std::string& root,
                 const std::string& job_id) EXCLUDES(mu_);

  // Records `job_id` as run by launcher `pid`.
  void Track(const std::string& job_id, int pid) EXCLUDES(mu_);
  // The launcher of a job in the table.
  std::optional<int> LauncherOf(const std::string& job_id) const EXCLUDES(mu_);
  // Identifiers of the jobs in the table.
  std::set<std::string> RunningJobs() const EXCLUDES(mu_);

 private:
  // False, with a log line, for an identifier unfit to be a file name.
  bool checkJobId(const std::string& job_id) const;

  const Config& cfg_;
  const LinkTimings& timings_;
  const JobReporter& reporter_;
  const Uplink uplink_;
  std::shared_ptr<ProcessOps> procs_ = SystemProcessOps();

  mutable base::Mutex mu_;
  std::map<std::string, int> jobs_ GUARDED_BY(mu_);
};

}  // namespace node

#endif  // VELTO_NODE_JOBS_JOB_RUNNER_H_
