#include "node/server_link.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "lib/base/syscall.h"
#include "lib/json.h"
#include "lib/log.h"
#include "lib/tcp_server.h"
#include "lib/users_groups.h"
#include "node/job_messages.h"
#include "node/job_results.h"
#include "node/node.h"

namespace node {
namespace {

constexpr int64_t kDefaultPingCheck = 15;

}  // namespace

void Node::ConnectToServer() {
  server = std::make_shared<lib::TCPClient>();
  server->Init(cfg.VeltoServerAddress + ":" + cfg.VeltoServerPort,
               static_cast<int>(cfg.TCPConnectTimeOut));
  link = std::make_shared<ClientSender>(server);
  server->OnNewMessage([this](lib::TCPClient&, const std::string& line) { onServerLine(line); });
  server->OnTCPClientConnect([this](lib::TCPClient&) { onServerConnect(); });
  server->OnTCPClientConnectionClosed(
      [this](lib::TCPClient& client, const base::Status&) { onServerClosed(client); });

  (void)server->Connect();

  int64_t period = cfg.TCPPingCheck;
  if (period <= 0) {
    lib::LogWritef("TCPPingCheck = {}: период должен быть больше нуля, используется {}", period,
                   kDefaultPingCheck);
    period = kDefaultPingCheck;
  }
  std::thread([this, period] {
    const auto step = std::chrono::seconds(period);
    auto next = std::chrono::steady_clock::now() + step;
    for (;;) {
      std::this_thread::sleep_until(next);
      keepAliveTick();
      next += step;
      // A tick that fell due while this one was busy is not made up.
      auto now = std::chrono::steady_clock::now();
      while (next + step <= now) next += step;
    }
  }).detach();
}

void Node::keepAliveTick() {
  (void)base::WriteAll(STDOUT_FILENO, "+");
  if (server->IsOnline()) {
    (void)server->SendNoWait("\n");
  } else {
    lib::LogWrite("Попытка подключения к VeltoServer...(переподключение)");
    (void)server->Connect();
  }
}

void Node::onServerConnect() {
  lib::LogWrite("Подключен к VeltoServer");
  std::this_thread::sleep_for(timings.register_delay);
  auto encoded = hardware.Encode();
  if (!encoded.ok()) return;
  base::Status st = link->Send(*encoded);
  if (!st.ok()) lib::LogWrite(st.message());

  base::Status list_err;
  const std::string run = RunDir();
  for (const auto& job_id : UndeliveredJobs(run, &list_err)) {
    outSendJobResult(*link, run + "/" + job_id, cfg.VeltoRoot, job_id);
  }
  if (!list_err.ok()) lib::LogWrite(list_err.message());
}

void Node::onServerClosed(lib::TCPClient& client) {
  lib::LogWrite("Отключился от VeltoServer");
  if (hub) hub->SetAccept(false);
  client.SetOnline(false);
  CloseHosts();
}

void Node::onServerLine(const std::string& line) {
  lib::LogWrite("Сообщение от VeltoServer: " + lib::RedactUsersGroups(line));
  if (lib::JsonGetString(line, "Address") != id) return;

  if (lib::JsonIsset(line, "Frame")) {
    lib::LogWrite("Сообщение фрейм!");
    deliverFrame(line);
    return;
  }
  if (lib::JsonIsset(line, "Message.status.is_lock")) inEventRegistrationStatus(*link, line);
  if (lib::JsonIsset(line, "Message.status.is_new_job")) outEventGetJob(*link);
  if (lib::JsonIsset(line, "Message.status.job_cancel")) {
    inEventCancelJob(*link, lib::JsonGetString(line, "Message.status.job_cancel"));
  }
  if (lib::JsonIsset(line, "Message.job.id")) inEventNewJob(*link, line);
  if (lib::JsonIsset(line, "Message.update_users_groups")) lib::InEventUpdateUsersGroups(line);
}

void Node::deliverFrame(const std::string& line) {
  auto message = CutHostMessage(line);
  if (!message) return;
  SendToHosts(lib::JsonGetString(*message, "Address"), *message);
}

void Node::inEventRegistrationStatus(LineSender& client, const std::string& line) {
  if (lib::JsonGetBool(line, "Message.status.is_lock")) {
    lib::LogWrite("Мне не разрешено работать!");
    return;
  }
  lib::LogWrite("Мне разрешено работать");
  outEventGetJob(client);
  if (hub) hub->Start();
}

void Node::outEventGetJob(LineSender& client) {
  base::Status st = client.Send(GetJobLine(id));
  if (!st.ok()) lib::LogWrite(st.message());
}

}  // namespace node
