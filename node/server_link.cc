#include "node/server_link.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "lib/base/syscall.h"
#include "lib/json.h"
#include "lib/line_log.h"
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
  std::set<std::string> undelivered = UndeliveredJobs(run, &list_err);
  if (!list_err.ok()) lib::LogWrite(list_err.message());
  // A job whose launcher this process is still watching sends its own result
  // when it ends. Finishing it here would report it as failed (no exit code
  // yet) and drop its table entry, so its real end would never be reported.
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [running_id, pid] : job) undelivered.erase(running_id);
  }
  for (const auto& job_id : undelivered) {
    outSendJobResult(*link, run + "/" + job_id, cfg.VeltoRoot, job_id);
  }
}

void Node::onServerClosed(lib::TCPClient& client) {
  lib::LogWrite("Отключился от VeltoServer");
  if (hub) hub->SetAccept(false);
  client.SetOnline(false);
  CloseHosts();
}

InboundLine ReadInbound(const std::string& line, const std::string& node_id) {
  InboundLine in;
  if (lib::JsonGetString(line, "Address") != node_id) return in;
  in.for_this_node = true;
  if (lib::JsonIsset(line, "Frame")) {
    in.is_frame = true;
    in.host_message = CutHostMessage(line);
    return in;
  }
  in.permission = lib::JsonIsset(line, "Message.status.is_lock");
  in.job_notice = lib::JsonIsset(line, "Message.status.is_new_job");
  if (lib::JsonIsset(line, "Message.status.job_cancel")) {
    in.cancel_id = lib::JsonGetString(line, "Message.status.job_cancel");
  }
  in.new_job = lib::JsonIsset(line, "Message.job.id");
  in.users_groups = lib::JsonIsset(line, "Message.update_users_groups");
  return in;
}

void Node::onServerLine(const std::string& line) {
  lib::LogWrite("Сообщение от VeltoServer: " + lib::LogSafeLine(line));
  InboundLine in = ReadInbound(line, id);
  if (in.is_frame) {
    lib::LogWrite("Сообщение фрейм!");
    if (in.host_message) {
      SendToHosts(lib::JsonGetString(*in.host_message, "Address"), *in.host_message);
    }
    return;
  }
  if (in.permission) inEventRegistrationStatus(*link, line);
  if (in.job_notice) outEventGetJob(*link);
  if (in.cancel_id) inEventCancelJob(*link, *in.cancel_id);
  if (in.new_job) inEventNewJob(*link, line);
  if (in.users_groups) lib::InEventUpdateUsersGroups(line);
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
