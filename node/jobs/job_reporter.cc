#include "node/jobs/job_reporter.h"

#include <fmt/format.h>

#include <thread>

#include "lib/base/file_util.h"
#include "lib/log.h"
#include "node/jobs/job_messages.h"

namespace node {

std::string JobReporter::RunDir() const { return cfg_.VeltoRoot + "/run"; }

void JobReporter::outEventGetJob(LineSender& client) const {
  base::Status st = client.Send(GetJobLine(id_));
  if (!st.ok()) lib::LogWrite(st.message());
}

void JobReporter::outEventStatusJob(LineSender& client, const std::string& job_id,
                                    std::string_view status, const std::string& params) const {
  base::Status st = client.Send(StatusJobLine(id_, job_id, status, params));
  if (!st.ok()) lib::LogWrite(st.message());
}

base::Status JobReporter::outEventResultJob(LineSender& client, const std::string& job_id,
                                            std::string_view status, const std::string& result,
                                            const std::string& code) const {
  base::Status st = client.Send(ResultJobLine(id_, job_id, status, result, code));
  if (!st.ok()) lib::LogWrite(st.message());
  return st;
}

void JobReporter::outSendJobResult(LineSender& client, const std::string& f,
                                   const std::string& root, const std::string& job_id) const {
  // Without the mark the job only looks unfinished; its result still goes.
  CreateMarker(f + std::string(kFinishedExt)).IgnoreError();
  auto log = base::ReadFile(f + ".log");
  std::string result = log.ok() ? *log : std::string();
  auto res = base::ReadFile(f + ".res");
  int64_t code = res.ok() ? GetCode(*res) : 1;
  std::string_view status = res.ok() && code == 0 ? kJobSucceeded : kJobFailed;
  // Delivered only once the server's side holds every byte: a line written
  // into a link that dies before that is sent again after the next connect.
  base::Status sent =
      client.SendAcknowledged(ResultJobLine(id_, job_id, status, result, fmt::format("{}", code)));
  if (!sent.ok()) lib::LogWrite(sent.message());
  if (sent.ok()) {
    // A missing mark means one more re-send after the next connect.
    CreateMarker(f + std::string(kSendedExt)).IgnoreError();
    if (cfg_.VeltoDeleteJob) DeleteFiles(root + "/run");
  }
  std::this_thread::sleep_for(timings_.result_pause);
  outEventGetJob(client);
}

std::unique_ptr<RunningReport> JobReporter::backgroundSenderJob(LineSender& client,
                                                                const std::string& job_id,
                                                                std::string_view status,
                                                                std::string_view code) const {
  std::string log_path = RunDir() + "/" + job_id + ".log";
  return std::make_unique<RunningReport>(
      timings_.report_period,
      [this, &client, job_id, log_path, status = std::string(status), code = std::string(code)] {
        auto text = base::ReadFile(log_path);
        if (!text.ok()) lib::LogWrite("error open file: " + text.status().message());
        base::Status st =
            outEventResultJob(client, job_id, status, text.ok() ? *text : std::string(), code);
        if (!st.ok()) lib::LogWrite("send result job: " + st.message());
      });
}

void JobReporter::ResendUndelivered(LineSender& client,
                                    const std::function<std::set<std::string>()>& running) const {
  base::Status list_err;
  const std::string run = RunDir();
  std::set<std::string> undelivered = UndeliveredJobs(run, &list_err);
  if (!list_err.ok()) lib::LogWrite(list_err.message());
  // A job whose launcher this process is still watching sends its own result
  // when it ends. Finishing it here would report it as failed (no exit code
  // yet) and drop its table entry, so its real end would never be reported.
  for (const auto& job_id : running()) undelivered.erase(job_id);
  for (const auto& job_id : undelivered) {
    outSendJobResult(client, run + "/" + job_id, cfg_.VeltoRoot, job_id);
  }
}

}  // namespace node
