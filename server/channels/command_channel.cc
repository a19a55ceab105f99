#include "server/channels/command_channel.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/base/unique_fd.h"
#include "lib/json.h"
#include "lib/line_log.h"
#include "lib/log.h"
#include "lib/tcp_server.h"
#include "server/gate.h"
#include "server/www.h"

namespace server {
namespace {

using nlohmann::json;

// The top-level object of a command line, or null for anything else.
json ParseCommand(std::string_view line) {
  json doc = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  return doc.is_object() ? std::move(doc) : json();
}

// A member of the JSON type the job table expects, else none: a value of
// another type counts as absent.
const json* Member(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() || it->is_null() ? nullptr : &*it;
}
std::optional<std::string> NumberText(const json& doc, const char* key) {
  const json* v = Member(doc, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return lib::NumberTextHalfToEven(v->get<double>());
}
std::optional<std::string> StringValue(const json& doc, const char* key) {
  const json* v = Member(doc, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<GateJob> HostJob(const json& doc, const char* kind) {
  auto port = NumberText(doc, "port");
  auto token = StringValue(doc, "token");
  auto id = NumberText(doc, "id");
  auto ip = StringValue(doc, "ip");
  if (!port || !token || !id || !ip) return std::nullopt;
  GateJob job;
  job.args = {"host", kind, *port, *token, *id, *ip};
  // The token becomes part of a file name; it must not lead out of the
  // log directory.
  if (token->find('/') == std::string::npos && token->find('\0') == std::string::npos) {
    job.log_name = fmt::format("host_{}_{}_{}_{}.log", kind, *id, *port, *token);
  }
  return job;
}

std::optional<GateJob> JobOf(const json& doc) {
  if (Member(doc, "RunJobVeltoCheck") != nullptr) {
    auto vid = NumberText(doc, "velto_id");
    auto ver = NumberText(doc, "version");
    if (vid && ver) {
      GateJob job;
      job.args = {"velto", "check", *vid, *ver};
      job.log_name = fmt::format("velto_check_{}_{}.log", *vid, *ver);
      job.announce = fmt::format("Запуск проверки velto ID={} version={}", *vid, *ver);
      return job;
    }
  }
  if (Member(doc, "RunJobHostSSH") != nullptr) {
    if (auto job = HostJob(doc, "ssh")) return job;
  }
  if (Member(doc, "RunJobHostVNC") != nullptr) {
    if (auto job = HostJob(doc, "vnc")) return job;
  }
  return std::nullopt;
}

void RunJob(const std::string& gate_cmd, const GateJob& job) {
  if (job.log_name.empty()) {
    lib::LogWrite("Задание не запущено: недопустимый token для имени лога");
    return;
  }
  if (job.announce) lib::LogWrite(*job.announce);
  std::string path = JobLogDir() + "/" + job.log_name;
  base::UniqueFd log(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!log) {
    lib::LogWrite(fmt::format("Не могу создать лог задания {}: {}", path, strerror(errno)));
    return;
  }
  // A failure to start and the gate's exit status are the gate's business.
  RunGateJob(gate_cmd, job.args, log.get()).IgnoreError();
}

}  // namespace

CommandPlan PlanCommand(std::string_view line) {
  CommandPlan plan;
  json doc = ParseCommand(line);
  if (!doc.is_object()) return plan;
  plan.address = StringValue(doc, "Address");
  plan.job = JobOf(doc);
  return plan;
}

std::string JobLogDir() { return WwwPath("/www/veltos/var/log"); }

namespace {

base::Result<gid_t> GroupId(const std::string& name) {
  group gr{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    return base::Status::Error(base::StatusCode::kNotFound,
                               "VeltoCommandGroup: no group named \"" + name + "\"");
  }
  return found->gr_gid;
}

}  // namespace

base::Status CommandChannel::Start() {
  listener_ = std::make_unique<lib::TCPServer>(cfg_.VeltoCommandListen);
  if (!cfg_.VeltoCommandGroup.empty()) {
    auto gid = GroupId(cfg_.VeltoCommandGroup);
    if (!gid.ok()) return gid.status();
    listener_->SetUnixSocketGroup(*gid);
  }

  listener_->OnNewTCPClientInfo([](const lib::ClientPtr& c) {
    lib::LogWrite("VeltoCloud " + c->Conn().RemoteAddr() + " подключен");
    if (!c->Send(kCommandAck).ok()) lib::LogWrite("err send php all ok");
  });
  listener_->OnTCPClientInfoConnectionClosed([](const lib::ClientPtr& c, const base::Status&) {
    lib::LogWrite("VeltoCloud " + c->Conn().RemoteAddr() + " разорвал подключение");
  });
  listener_->OnNewMessage(
      [this](const lib::ClientPtr& c, const std::string& line) { OnLine(c, line); });

  lib::LogWrite("Запуск VeltoServer TCPCommand => " + cfg_.VeltoCommandListen);
  listener_->Start();
  if (base::Status st = listener_->Bind(); !st.ok()) {
    return base::Status::Error(st.code(), "Не могу запустить TCPServer. " + st.message());
  }
  // Bound above, so the loop only ends with Stop.
  std::thread([this] { listener_->Listen().IgnoreError(); }).detach();
  return base::Status::Ok();
}

void CommandChannel::Stop() {
  if (listener_) listener_->Stop();
  // Lines already acknowledged to the web application still reach their
  // nodes; a node that does not read them holds the stop only this long.
  if (!forwarder_.Drain(std::chrono::steady_clock::now() + kDrainBound)) {
    lib::LogWrite("Остановка: не все строки для узлов отправлены");
  }
}

void CommandChannel::OnLine(const lib::ClientPtr& c, const std::string& line) {
  lib::LogWrite("VeltoCloud " + c->Conn().RemoteAddr() + " написал: " + lib::LogSafeLine(line));
  if (!c->Send(kCommandAck).ok()) lib::LogWrite("err send php all ok");

  CommandPlan plan = PlanCommand(line);
  // A connection that has not said who it is yet is nobody's address, not
  // the address "". A line that is no job needs no answer to "is the node
  // there": its lane looks the node up when it writes.
  if (plan.address && !plan.address->empty() &&
      (!plan.job || registry_.Find(*plan.address) != nullptr)) {
    forwarder_.Forward(*plan.address, line);
    return;
  }
  if (plan.job) RunJob(cfg_.VeltoGateCmd, *plan.job);
}

}  // namespace server
