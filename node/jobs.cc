#include "node/jobs.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/base/syscall.h"
#include "lib/base/unique_fd.h"
#include "lib/json.h"
#include "lib/log.h"
#include "node/job_messages.h"
#include "node/job_results.h"
#include "node/job_script.h"
#include "node/json_text.h"
#include "node/node.h"

namespace node {
namespace {

void Console(std::string_view text) { (void)base::WriteAll(STDOUT_FILENO, text); }

// Stop handlers waiting for the next SIGTERM/SIGQUIT.
class StopSignals {
 public:
  static StopSignals& Get() {
    static StopSignals* s = new StopSignals();
    return *s;
  }

  void Install(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mu_);
    // A forked copy of the process has no dispatcher thread, and the jobs
    // of the handlers it inherited are not its own.
    if (owner_ != getpid()) {
      armed_.clear();
      Start();
    }
    armed_.push_back(std::move(handler));
  }

 private:
  static void OnSignal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t ignored = write(wake_fd_, &b, 1);
    (void)ignored;
    errno = saved;
  }

  // Called with mu_ held, once.
  void Start() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
      lib::LogWrite(base::Status::FromErrno("pipe", errno).message());
      return;
    }
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = p[1];
    int read_fd = p[0];
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    owner_ = getpid();
    std::thread([this, read_fd] { Dispatch(read_fd); }).detach();
  }

  void Dispatch(int read_fd) {
    for (;;) {
      unsigned char b;
      ssize_t n = base::RetryEintr([&] { return read(read_fd, &b, 1); });
      if (n <= 0) return;
      std::vector<std::function<void()>> run;
      {
        std::lock_guard<std::mutex> lock(mu_);
        run.swap(armed_);
      }
      for (auto& h : run) std::thread(std::move(h)).detach();
    }
  }

  std::mutex mu_;  // guards armed_, owner_
  std::vector<std::function<void()>> armed_;
  pid_t owner_ = 0;  // the process whose dispatcher thread runs
  static inline int wake_fd_ = -1;
};

// `pid` is killed only while it still runs `name`, so a process
// number the system has since handed to another program is left alone.
void KillIfNamed(ProcessOps& procs, int pid, std::string_view name) {
  if (procs.ProcessName(pid) == name) procs.Kill(pid);
}

}  // namespace

void InstallStopHandler(std::function<void()> handler) {
  StopSignals::Get().Install(std::move(handler));
}

void StopService() {
  lib::LogWrite("Остановка сервиса VeltoNode");
  fflush(stdout);
  _exit(0);
}

bool Node::checkJobId(const std::string& job_id) {
  if (IsSafeJobId(job_id)) return true;
  lib::LogWrite("Недопустимый идентификатор задания, задание пропущено: \"" + JsonEscape(job_id) +
                "\"");
  return false;
}

void Node::inEventNewJob(LineSender& client, const std::string& line) {
  std::string label = lib::JsonGetString(line, "Message.job.template");
  Console("\n- Получено задание\t" + label + "\n");
  std::string commands = lib::JsonGetString(line, "Message.job.commands");
  std::string job_id = lib::JsonGetString(line, "Message.job.id");
  if (!checkJobId(job_id)) return;

  SystemValues sys{cfg.VeltoLocalMirrorStorage, cfg.VeltoServerAddress, cfg.VeltoRoot,
                   cfg.VeltoConfig};
  JobScript script =
      BuildJobScript(sys, commands, lib::JsonGetString(line, "Message.job.params"));

  const std::string root = cfg.VeltoRoot;
  const std::string f = RunDir() + "/" + job_id;
  {
    base::UniqueFd fd(base::RetryEintr([&] {
      return open((f + ".job").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }));
    if (!fd || !base::WriteAll(fd.get(), script.text).ok()) return;
  }

  outEventStatusJob(client, job_id, kJobRunning, script.params);

  const std::string runner = root + "/bin/job.run";
  Console("Запуск задания\n");
  Console("-S job" + job_id + " -L " + f + ".log " + runner + " " + job_id + "\n");

  std::unique_ptr<RunningReport> report =
      backgroundSenderJob(client, job_id, kJobRunning, "0");

  auto child = procs->StartInPty(root + "/bin/jail", {job_id});
  if (!child.ok()) {
    lib::LogWrite("PTY ERROR! " + child.status().message());
    report->Stop();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    job[job_id] = child->pid;
  }
  CopyTerminalOutput(child->master.get(), STDOUT_FILENO);
  child->master.Reset();
  base::Status waited = procs->Wait(child->pid);
  if (!waited.ok()) lib::LogWritef("error run task {} {}", job_id, waited.message());
  Console("Задание завершено\n");

  LineSender* stop_link = link ? link.get() : &client;
  InstallStopHandler([this, stop_link, f, root, job_id] {
    struct stat st;
    if (stat((f + std::string(kCanceledExt)).c_str(), &st) != 0) {
      outSendJobResult(*stop_link, f, root, job_id);
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(root + "/run", ec);
    if (ec) {
      lib::LogWrite(base::Status::FromErrno("open " + root + "/run", ec.value()).message());
    } else {
      for (const auto& entry : it) {
        if (entry.path().extension() == kCanceledExt) {
          std::error_code rm;
          std::filesystem::remove(entry.path(), rm);
        }
      }
    }
    StopService();
  });

  for (;;) {
    int pid;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = job.find(job_id);
      pid = (it == job.end() ? 0 : it->second) + 2;
    }
    if (procs->ProcessName(pid) != "screen") break;
    std::this_thread::sleep_for(timings.screen_poll);
  }
  report->Stop();
  outSendJobResult(client, f, root, job_id);
}

void Node::inEventCancelJob(LineSender& client, const std::string& job_id) {
  if (!checkJobId(job_id)) return;
  int pid = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = job.find(job_id);
    if (it != job.end()) pid = it->second;
  }
  if (pid != 0) {
    lib::LogWrite(fmt::format("KILL PROC: {}", pid));
    KillIfNamed(*procs, pid, "jail");
    lib::LogWrite(fmt::format("KILL PROC: {}", pid + 2));
    KillIfNamed(*procs, pid + 2, "screen");
  }
  const std::string f = RunDir() + "/" + job_id;
  (void)CreateMarker(f + std::string(kCanceledExt));
  auto log = ReadWholeFile(f + ".log");
  std::this_thread::sleep_for(timings.cancel_pause);
  (void)outEventResultJob(client, job_id, kJobCanceled, log.ok() ? *log : std::string(), "1");
}

}  // namespace node
