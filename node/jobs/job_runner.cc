#include "node/jobs/job_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "lib/base/file_util.h"
#include "lib/base/syscall.h"
#include "lib/base/unique_fd.h"
#include "lib/json.h"
#include "lib/log.h"
#include "node/jobs/job_messages.h"
#include "node/jobs/job_script.h"
#include "node/jobs/stop_signals.h"
#include "node/json_text.h"

namespace node {
namespace {

// Console output is best effort: there is nowhere to report its failure.
void Console(std::string_view text) { base::WriteAll(STDOUT_FILENO, text).IgnoreError(); }

// `pid` is killed only while it still runs `name`, so a process
// number the system has since handed to another program is left alone.
void KillIfNamed(ProcessOps& procs, int pid, std::string_view name) {
  if (procs.ProcessName(pid) == name) procs.Kill(pid);
}

}  // namespace

bool JobRunner::checkJobId(const std::string& job_id) const {
  if (IsSafeJobId(job_id)) return true;
  lib::LogWrite("Недопустимый идентификатор задания, задание пропущено: \"" + JsonEscape(job_id) +
                "\"");
  return false;
}

void JobRunner::inEventNewJob(LineSender& client, const std::string& line) {
  std::string label = lib::JsonGetString(line, "Message.job.template");
  Console("\n- Получено задание\t" + label + "\n");
  std::string commands = lib::JsonGetString(line, "Message.job.commands");
  std::string job_id = lib::JsonGetString(line, "Message.job.id");
  if (!checkJobId(job_id)) return;

  SystemValues sys{cfg_.VeltoLocalMirrorStorage, cfg_.VeltoServerAddress, cfg_.VeltoRoot,
                   cfg_.VeltoConfig};
  JobScript script = BuildJobScript(sys, commands, lib::JsonGetString(line, "Message.job.params"));

  const std::string root = cfg_.VeltoRoot;
  const std::string f = reporter_.RunDir() + "/" + job_id;
  {
    base::UniqueFd fd(base::RetryEintr([&] {
      return open((f + ".job").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }));
    if (!fd || !base::WriteAll(fd.get(), script.text).ok()) return;
  }

  reporter_.outEventStatusJob(client, job_id, kJobRunning, script.params);

  const std::string runner = root + "/bin/job.run";
  Console("Запуск задания\n");
  Console("-S job" + job_id + " -L " + f + ".log " + runner + " " + job_id + "\n");

  std::unique_ptr<RunningReport> report =
      reporter_.backgroundSenderJob(client, job_id, kJobRunning, "0");

  auto child = procs_->StartInPty(root + "/bin/jail", {job_id});
  if (!child.ok()) {
    lib::LogWrite("PTY ERROR! " + child.status().message());
    report->Stop();
    return;
  }
  Track(job_id, child->pid);
  CopyTerminalOutput(child->master.get(), STDOUT_FILENO);
  child->master.Reset();
  base::Status waited = procs_->Wait(child->pid);
  if (!waited.ok()) lib::LogWritef("error run task {} {}", job_id, waited.message());
  Console("Задание завершено\n");

  std::shared_ptr<LineSender> up = uplink_();
  LineSender* stop_link = up ? up.get() : &client;
  InstallStopHandler(
      [this, up, stop_link, f, root, job_id] {
        struct stat st;
        if (stat((f + std::string(kCanceledExt)).c_str(), &st) != 0) {
          FinishJob(*stop_link, f, root, job_id);
        }
      },
      [root] {
        const std::string run = root + "/run";
        if (auto names = base::ListDirectory(run); !names.ok()) {
          lib::LogWrite(names.status().message());
        } else {
          for (const std::string& name : *names) {
            std::string_view n = name;
            size_t dot = n.rfind('.');
            // The extension as a path has it: a leading dot alone is none.
            if (dot == 0 || dot == std::string_view::npos || n.substr(dot) != kCanceledExt)
              continue;
            unlink((run + "/" + name).c_str());  // a mark that stays is only cleared later
          }
        }
      });

  for (;;) {
    int pid = LauncherOf(job_id).value_or(0) + 2;
    if (procs_->ProcessName(pid) != "screen") break;
    std::this_thread::sleep_for(timings_.screen_poll);
  }
  report->Stop();
  FinishJob(client, f, root, job_id);
}

void JobRunner::inEventCancelJob(LineSender& client, const std::string& job_id) {
  if (!checkJobId(job_id)) return;
  int pid = LauncherOf(job_id).value_or(0);
  if (pid != 0) {
    lib::LogWrite(fmt::format("KILL PROC: {}", pid));
    KillIfNamed(*procs_, pid, "jail");
    lib::LogWrite(fmt::format("KILL PROC: {}", pid + 2));
    KillIfNamed(*procs_, pid + 2, "screen");
  }
  const std::string f = reporter_.RunDir() + "/" + job_id;
  // Without the mark a stop would report the job once more; the cancel
  // itself still goes out.
  CreateMarker(f + std::string(kCanceledExt)).IgnoreError();
  auto log = base::ReadFile(f + ".log");
  std::this_thread::sleep_for(timings_.cancel_pause);
  // A failed send is already logged; a cancel report is not sent again.
  reporter_.outEventResultJob(client, job_id, kJobCanceled, log.ok() ? *log : std::string(), "1")
      .IgnoreError();
}

void JobRunner::FinishJob(LineSender& client, const std::string& f, const std::string& root,
                          const std::string& job_id) {
  {
    base::MutexLock lock(&mu_);
    jobs_.erase(job_id);
  }
  reporter_.outSendJobResult(client, f, root, job_id);
}

void JobRunner::Track(const std::string& job_id, int pid) {
  base::MutexLock lock(&mu_);
  jobs_[job_id] = pid;
}

std::optional<int> JobRunner::LauncherOf(const std::string& job_id) const {
  base::MutexLock lock(&mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> JobRunner::RunningJobs() const {
  base::MutexLock lock(&mu_);
  std::set<std::string> ids;
  for (const auto& [id, pid] : jobs_) ids.insert(id);
  return ids;
}

}  // namespace node
