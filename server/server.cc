#include "server/server.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lib/base/syscall.h"
#include "lib/config.h"
#include "lib/log.h"
#include "server/gate.h"
#include "server/gate_fcgi.h"
#include "server/gate_spawn.h"
#include "server/model/host.h"
#include "version/version.h"

namespace server {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

[[noreturn]] void Exit(int status) {
  lib::LogFlush();
  std::fflush(nullptr);
  // Listener and connection threads are still running: skip static
  // destructors they might be using.
  std::_Exit(status);
}

// How long a stop lets the gate calls under way end (a gate is killed by
// nothing; one that hangs longer is left to run).
constexpr std::chrono::seconds kGateDrain{30};

// Waits for the first stop signal, then stops in order: no more node
// connections or gate calls for node lines, the calls under way ended,
// every host offline, the end of the process. A host marked online by a
// call that ends after the offline update would stay online.
void StopThread(Server* srv) {
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  srv->StopCommandServer();
  if (!srv->StopNodeChannel(kGateDrain)) {
    lib::LogWrite("Остановка: вызовы гейта не завершились за отведённое время");
  }
  base::Status st = MakeAllHostOffline();
  if (!st.ok()) lib::LogFatal(st.message());
  lib::LogWrite("Остановка сервиса VeltoServer");
  Exit(1);
}

[[noreturn]] void Heartbeat() {
  for (;;) {
    for (int i = 0; i < 21; ++i) {
      // The heartbeat marks on the console are best effort.
      base::WriteAll(STDOUT_FILENO, ".").IgnoreError();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    base::WriteAll(STDOUT_FILENO, "\r").IgnoreError();
  }
}

}  // namespace

void Server::Init(const std::string& config_file) {
  lib::CfgLoadResult r = lib::CfgLoad(config_file, cfg);
  if (!r.err.ok()) lib::LogWrite(r.err.message());
  if (!cfg.LogFileName.empty()) lib::LogWrite("Переопределение вывода >> " + cfg.LogFileName);
  lib::LogInit(lib::kLogTimeFormat, cfg.LogFileName, true);
  SetGateMax(static_cast<size_t>(std::max<int64_t>(cfg.VeltoGateMax, 1)));
  SetFcgiPerAddress(static_cast<size_t>(std::max<int64_t>(cfg.VeltoGateFcgiMax, 1)));
  lib::LogWrite("Конфигурация загружена");
}

base::Status Server::StartTCPServer() {
  node_channel_ = std::make_unique<NodeChannel>(cfg, &registry_);
  return node_channel_->Start();
}

base::Status Server::StartCommandServer() {
  command_channel_ = std::make_unique<CommandChannel>(cfg, &registry_);
  return command_channel_->Start();
}

void Server::StopCommandServer() {
  if (command_channel_) command_channel_->Stop();
}

bool Server::StopNodeChannel(std::chrono::milliseconds bound) {
  if (!node_channel_) return true;
  return node_channel_->Stop(std::chrono::steady_clock::now() + bound);
}

int RunServer(int argc, char** argv) {
  if (version::PrintVersion(argc, argv)) return 0;

  // While the process is small and has one thread; without the helper,
  // gates are spawned directly, which only costs time.
  base::Status helper = StartGateHelper();

  lib::LogWrite("Запуск сервиса VeltoServer");
  if (!helper.ok())
    lib::LogWrite("gate helper not started, gates are spawned directly: " + helper.message());

  base::Status st = MakeAllHostOffline();
  if (!st.ok()) lib::LogFatal(st.message());

  // Lives for the whole process; the listener threads hold on to it.
  auto* srv = new Server;
  srv->Init("VeltoServer.ini");

  // Until here a stop signal has its default effect. From here on it is
  // blocked, before the first thread exists, so every thread inherits the
  // mask and only the stop thread's sigwait takes it; one arriving before
  // that thread runs stays pending for it.
  sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  lib::LogSetFlushDelay(kLogFlushDelay);

  if (base::Status st = srv->StartTCPServer(); !st.ok()) lib::LogFatal(st.message());
  if (base::Status st = srv->StartCommandServer(); !st.ok()) lib::LogFatal(st.message());

  std::thread(StopThread, srv).detach();
  Heartbeat();
}

}  // namespace server
