#include "node/link/server_link.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "lib/base/syscall.h"
#include "lib/json.h"
#include "lib/line_log.h"
#include "lib/log.h"
#include "lib/tcp_server.h"
#include "lib/users_groups.h"
#include "node/jobs/job_messages.h"

namespace node {
namespace {

constexpr int64_t kDefaultPingCheck = 15;

}  // namespace

base::Status ServerLink::Connect() {
  std::shared_ptr<lib::TlsContext> tls;
  if (!cfg_.VeltoTLSCert.empty()) {
    auto loaded = lib::TlsContext::Load(lib::TlsContext::Side::kClient,
                                        {cfg_.VeltoTLSCert, cfg_.VeltoTLSKey, cfg_.VeltoTLSCA, ""});
    if (!loaded.ok()) return loaded.status();
    tls = std::move(loaded).value();
  }
  client_ = std::make_shared<lib::TCPClient>();
  client_->Init(cfg_.VeltoServerAddress + ":" + cfg_.VeltoServerPort,
                static_cast<int>(cfg_.TCPConnectTimeOut));
  client_->SetUserTimeout(kLinkUserTimeout);
  if (tls) {
    const std::string& name =
        cfg_.VeltoTLSServerName.empty() ? cfg_.VeltoServerAddress : cfg_.VeltoTLSServerName;
    client_->SetTls(tls, name);
    lib::LogWrite("TLS to VeltoServer, its certificate must name " + name);
  }
  SetSender(std::make_shared<ClientSender>(client_));
  client_->OnNewMessage([this](lib::TCPClient&, const std::string& line) { onServerLine(line); });
  client_->OnTCPClientConnect([this](lib::TCPClient&) { onServerConnect(); });
  client_->OnTCPClientConnectionClosed(
      [this](lib::TCPClient& client, const base::Status&) { onServerClosed(client); });

  // A failed first connect is tried again by the timer below.
  TryConnect();

  int64_t period = cfg_.TCPPingCheck;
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
  return base::Status::Ok();
}

void ServerLink::TryConnect() {
  base::Status st = client_->Connect();
  if (st.ok()) {
    connect_failing_ = false;
  } else if (!connect_failing_) {
    connect_failing_ = true;
    lib::LogWrite("VeltoServer unreachable: " + st.message());
  }
}

std::shared_ptr<LineSender> ServerLink::Sender() const {
  base::MutexLock lock(&mu_);
  return sender_;
}

void ServerLink::SetSender(std::shared_ptr<LineSender> sender) {
  base::MutexLock lock(&mu_);
  sender_ = std::move(sender);
}

void ServerLink::keepAliveTick() {
  // The heartbeat mark on the console is best effort.
  base::WriteAll(STDOUT_FILENO, "+").IgnoreError();
  if (client_->IsOnline()) {
    // A failed write closes the connection; the next tick reconnects.
    client_->SendNoWait("\n").IgnoreError();
  } else {
    lib::LogWrite("Попытка подключения к VeltoServer...(переподключение)");
    TryConnect();
  }
}

void ServerLink::onServerConnect() {
  lib::LogWrite("Подключен к VeltoServer");
  std::this_thread::sleep_for(timings_.register_delay);
  auto encoded = hardware_.Encode();
  if (!encoded.ok()) return;
  std::shared_ptr<LineSender> link = Sender();
  base::Status st = link->Send(*encoded);
  if (!st.ok()) lib::LogWrite(st.message());
  reporter_.ResendUndelivered(*link, [this] { return runner_.RunningJobs(); });
}

void ServerLink::onServerClosed(lib::TCPClient& client) {
  lib::LogWrite("Отключился от VeltoServer");
  hub_.SetAccept(false);
  client.SetOnline(false);
  hub_.CloseHosts();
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

void ServerLink::onServerLine(const std::string& line) {
  lib::LogWrite("Сообщение от VeltoServer: " + lib::LogSafeLine(line));
  InboundLine in = ReadInbound(line, id_);
  if (in.is_frame) {
    lib::LogWrite("Сообщение фрейм!");
    if (in.host_message) {
      hub_.SendToHosts(lib::JsonGetString(*in.host_message, "Address"), *in.host_message);
    }
    return;
  }
  std::shared_ptr<LineSender> link = Sender();
  if (in.permission) inEventRegistrationStatus(*link, line);
  if (in.job_notice) reporter_.outEventGetJob(*link);
  if (in.cancel_id) runner_.inEventCancelJob(*link, *in.cancel_id);
  if (in.new_job) runner_.inEventNewJob(*link, line);
  if (in.users_groups) lib::InEventUpdateUsersGroups(line);
}

void ServerLink::inEventRegistrationStatus(LineSender& client, const std::string& line) {
  if (lib::JsonGetBool(line, "Message.status.is_lock")) {
    lib::LogWrite("Мне не разрешено работать!");
    return;
  }
  lib::LogWrite("Мне разрешено работать");
  reporter_.outEventGetJob(client);
  hub_.SetAccept(true);
}

}  // namespace node
