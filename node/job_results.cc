#include "node/job_results.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "lib/base/syscall.h"
#include "lib/base/unique_fd.h"
#include "lib/log.h"
#include "node/job_messages.h"
#include "node/job_script.h"
#include "node/node.h"

namespace node {

int64_t GetCode(std::string_view text) {
  int64_t code = 0;
  bool any = false;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    any = true;
    int digit = c - '0';
    if (code > (std::numeric_limits<int64_t>::max() - digit) / 10) return 1;
    code = code * 10 + digit;
  }
  return any ? code : 1;
}

base::Status CreateMarker(const std::string& path) {
  base::UniqueFd fd(base::RetryEintr(
      [&] { return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
  if (!fd) return base::Status::FromErrno("open " + path, errno);
  return base::Status::Ok();
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  base::UniqueFd fd(base::RetryEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return base::Status::FromErrno("open " + path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = base::ReadSome(fd.get(), buf, sizeof buf);
    if (!n.ok()) return n.status();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

void DeleteFiles(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code rm;
    std::filesystem::remove_all(entry.path(), rm);
  }
}

std::set<std::string> JobIdsInRunDir(const std::string& run_dir, base::Status* err) {
  std::set<std::string> ids;
  *err = base::Status::Ok();
  DIR* d = opendir(run_dir.c_str());
  if (d == nullptr) {
    *err = base::Status::FromErrno("open " + run_dir, errno);
    return ids;
  }
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) *err = base::Status::FromErrno("readdirent " + run_dir, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    size_t dot = name.rfind('.');
    ids.insert(std::string(dot == std::string_view::npos ? name : name.substr(0, dot)));
  }
  closedir(d);
  return ids;
}

std::set<std::string> UndeliveredJobs(const std::string& run_dir, base::Status* err) {
  std::set<std::string> out;
  for (const auto& id : JobIdsInRunDir(run_dir, err)) {
    // ".x" names no job: no job is ever given the empty identifier.
    if (!IsSafeJobId(id)) continue;
    struct stat st;
    std::string sended = run_dir + "/" + id + std::string(kSendedExt);
    if (stat(sended.c_str(), &st) == 0) continue;
    if (errno != ENOENT) continue;
    out.insert(id);
  }
  return out;
}

RunningReport::RunningReport(std::chrono::milliseconds period, std::function<void()> tick)
    : period_(period), tick_(std::move(tick)), thread_([this] { Run(); }) {}

RunningReport::~RunningReport() { Stop(); }

void RunningReport::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RunningReport::Run() {
  auto next = std::chrono::steady_clock::now() + period_;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_until(lock, next, [this] { return stop_; })) return;
    }
    tick_();
    next += period_;
    // A tick missed while the last one was busy is not made up.
    auto now = std::chrono::steady_clock::now();
    while (next + period_ <= now) next += period_;
  }
}

// ---- Node operations that report jobs.

std::string Node::RunDir() const { return cfg.VeltoRoot + "/run"; }

void Node::outEventStatusJob(LineSender& client, const std::string& job_id,
                             std::string_view status, const std::string& params) {
  base::Status st = client.Send(StatusJobLine(id, job_id, status, params));
  if (!st.ok()) lib::LogWrite(st.message());
}

base::Status Node::outEventResultJob(LineSender& client, const std::string& job_id,
                                     std::string_view status, const std::string& result,
                                     const std::string& code) {
  base::Status st = client.Send(ResultJobLine(id, job_id, status, result, code));
  if (!st.ok()) lib::LogWrite(st.message());
  return st;
}

void Node::outSendJobResult(LineSender& client, const std::string& f, const std::string& root,
                            const std::string& job_id) {
  (void)CreateMarker(f + std::string(kFinishedExt));
  {
    std::lock_guard<std::mutex> lock(mu);
    job.erase(job_id);
  }
  auto log = ReadWholeFile(f + ".log");
  std::string result = log.ok() ? *log : std::string();
  auto res = ReadWholeFile(f + ".res");
  int64_t code = res.ok() ? GetCode(*res) : 1;
  std::string_view status = res.ok() && code == 0 ? kJobSucceeded : kJobFailed;
  base::Status sent = outEventResultJob(client, job_id, status, result, fmt::format("{}", code));
  if (sent.ok()) {
    (void)CreateMarker(f + std::string(kSendedExt));
    if (cfg.VeltoDeleteJob) DeleteFiles(root + "/run");
  }
  std::this_thread::sleep_for(timings.result_pause);
  outEventGetJob(client);
}

std::unique_ptr<RunningReport> Node::backgroundSenderJob(LineSender& client,
                                                         const std::string& job_id,
                                                         std::string_view status,
                                                         std::string_view code) {
  std::string log_path = RunDir() + "/" + job_id + ".log";
  return std::make_unique<RunningReport>(
      timings.report_period,
      [this, &client, job_id, log_path, status = std::string(status), code = std::string(code)] {
        auto text = ReadWholeFile(log_path);
        if (!text.ok()) lib::LogWrite("error open file: " + text.status().message());
        base::Status st =
            outEventResultJob(client, job_id, status, text.ok() ? *text : std::string(), code);
        if (!st.ok()) lib::LogWrite("send result job: " + st.message());
      });
}

}  // namespace node
