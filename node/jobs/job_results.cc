#include "node/jobs/job_results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "lib/base/file_util.h"
#include "lib/base/syscall.h"
#include "lib/base/unique_fd.h"
#include "node/jobs/job_script.h"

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

void DeleteFiles(const std::string& dir) {
  auto names = base::ListDirectory(dir);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    std::error_code ignored;  // what cannot be removed stays; nothing relies on it
    std::filesystem::remove_all(dir + "/" + name, ignored);
  }
}

std::set<std::string> JobIdsInRunDir(const std::string& run_dir, base::Status* err) {
  std::set<std::string> ids;
  *err = base::Status::Ok();
  auto dir = base::ScopedDir::Open(run_dir);
  if (!dir.ok()) {
    *err = dir.status();
    return ids;
  }
  for (;;) {
    auto e = dir->Next(run_dir);
    if (!e.ok()) {
      *err = e.status();
      break;
    }
    if (*e == nullptr) break;
    std::string_view name = (*e)->d_name;
    if (name == "." || name == "..") continue;
    size_t dot = name.rfind('.');
    ids.insert(std::string(dot == std::string_view::npos ? name : name.substr(0, dot)));
  }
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
    base::MutexLock lock(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

void RunningReport::Run() {
  auto next = std::chrono::steady_clock::now() + period_;
  for (;;) {
    {
      base::MutexLock lock(&mu_);
      while (!stop_ && std::chrono::steady_clock::now() < next) cv_.WaitUntil(next);
      if (stop_) return;
    }
    tick_();
    next += period_;
    // A tick missed while the last one was busy is not made up.
    auto now = std::chrono::steady_clock::now();
    while (next + period_ <= now) next += period_;
  }
}

}  // namespace node
