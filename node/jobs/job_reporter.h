// JobReporter: what the node tells the server about its jobs. It sends the
// status and result lines, runs the periodic report of a running job, marks
// a final result delivered (.sended) once the server's side has
// acknowledged all of it, asks for the next job after a result, and
// re-sends, after every connect, the results not yet delivered.
//
// Ownership: the configuration, node identifier and timings belong to the
// Node and are read-only once the node runs; the reporter keeps no state of
// its own besides the marker files, so every method is safe from any
// thread. Lines go to whichever LineSender the caller passes.
#ifndef VELTO_NODE_JOBS_JOB_REPORTER_H_
#define VELTO_NODE_JOBS_JOB_REPORTER_H_

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "lib/base/status.h"
#include "node/config.h"
#include "node/jobs/job_results.h"
#include "node/link/line_sender.h"

namespace node {

class JobReporter {
 public:
  // All three must outlive the reporter.
  JobReporter(const Config& cfg, const std::string& node_id, const LinkTimings& timings)
      : cfg_(cfg), id_(node_id), timings_(timings) {}
  JobReporter(const JobReporter&) = delete;
  JobReporter& operator=(const JobReporter&) = delete;

  // <VeltoRoot>/run, where the files of every job live.
  std::string RunDir() const;

  void outEventGetJob(LineSender& client) const;
  void outEventStatusJob(LineSender& client, const std::string& job_id, std::string_view status,
                         const std::string& params) const;
  base::Status outEventResultJob(LineSender& client, const std::string& job_id,
                                 std::string_view status, const std::string& result,
                                 const std::string& code) const;
  // Marks job `job_id` (files f.*) finished, sends its result, marks it
  // delivered, pauses and asks for the next job.
  void outSendJobResult(LineSender& client, const std::string& f, const std::string& root,
                        const std::string& job_id) const;
  // The running report of a job, ticking until the returned object stops.
  // `client` must outlive the report.
  std::unique_ptr<RunningReport> backgroundSenderJob(LineSender& client, const std::string& job_id,
                                                     std::string_view status,
                                                     std::string_view code) const;
  // Sends the result of every job in the run directory that has none
  // delivered, except the jobs `running` names once the directory has been
  // read (their own threads report them).
  void ResendUndelivered(LineSender& client,
                         const std::function<std::set<std::string>()>& running) const;

 private:
  const Config& cfg_;
  const std::string& id_;
  const LinkTimings& timings_;
};

}  // namespace node

#endif  // VELTO_NODE_JOBS_JOB_REPORTER_H_
