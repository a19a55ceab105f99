#include "node/hub/host_hub.h"

#include <algorithm>
#include <thread>

#include "lib/json.h"
#include "lib/log.h"
#include "node/json_text.h"

namespace node {

base::Status HostHub::Start() {
  auto server_hub = std::make_shared<lib::TCPServer>(cfg_.VeltoNodeListen);
  server_hub->OnNewTCPClientInfo([this](const lib::ClientPtr& c) { onHostConnected(c); });
  server_hub->OnNewMessage(
      [this](const lib::ClientPtr& c, const std::string& line) { onHostMessage(c, line); });
  server_hub->OnTCPClientInfoConnectionClosed(
      [this](const lib::ClientPtr& c, const base::Status&) { onHostClosed(c); });
  server_hub->SetAccept(false);
  listener_ = server_hub;
  lib::LogWrite("Запуск VeltoNode " + cfg_.VeltoNodeListen);
  if (base::Status st = server_hub->Bind(); !st.ok()) {
    return base::Status::Error(st.code(), "Не могу запустить TCPServer. " + st.message());
  }
  // Bound above, so the loop only ends with Stop.
  std::thread([server_hub] { server_hub->Listen().IgnoreError(); }).detach();
  return base::Status::Ok();
}

std::string HostHub::HostFrame(std::string_view host_line) const {
  std::string frame = "{\"Address\":\"" + JsonEscape(id_) + "\",\"Frame\":";
  frame += TrimLineEnd(host_line);
  frame += "}";
  return frame;
}

base::Status HostHub::outHostDisconnect(LineSender& client, const std::string& host_uid) const {
  std::string inner =
      "{\"Address\":\"" + JsonEscape(host_uid) + "\",\"Message\":{\"Action\":\"disconnect\"}}";
  std::string frame = HostFrame(inner);
  lib::LogWrite("Отправка серверу что хост отключился :" + frame);
  base::Status st = client.Send(frame);
  if (!st.ok()) lib::LogWrite(st.message());
  return st;
}

void HostHub::SetAccept(bool accept) {
  if (listener_) listener_->SetAccept(accept);
}

bool HostHub::Accept() const { return listener_ && listener_->Accept(); }

int HostHub::Port() const { return listener_ ? listener_->Port() : 0; }

size_t HostHub::HostCount() const {
  base::MutexLock lock(&mu_);
  return hosts_.size();
}

void HostHub::SendToHosts(const std::string& host_uid, const std::string& message) {
  std::vector<lib::ClientPtr> targets;
  {
    base::MutexLock lock(&mu_);
    for (const auto& h : hosts_) {
      if (auto it = uids_.find(h.get()); it != uids_.end() && it->second == host_uid)
        targets.push_back(h);
    }
  }
  for (const auto& h : targets) {
    // A host whose write fails has gone; the end of its connection removes it.
    h->Send(message + "\n").IgnoreError();
    lib::LogWrite("Отправка VeltoHost сообщения: " + message);
  }
}

void HostHub::CloseHosts() {
  std::vector<lib::ClientPtr> all;
  {
    base::MutexLock lock(&mu_);
    all.swap(hosts_);
  }
  for (const auto& h : all) h->Close().IgnoreError();  // closing is all that is wanted
}

void HostHub::onHostConnected(const lib::ClientPtr& c) {
  c->Conn().SetReadDeadlineIn(std::chrono::seconds(cfg_.TCPReadDeadline));
  lib::LogWrite("VeltoHost " + c->Conn().RemoteAddr() + " подключен");
  base::MutexLock lock(&mu_);
  hosts_.push_back(c);
}

void HostHub::onHostMessage(const lib::ClientPtr& c, const std::string& line) {
  c->Conn().SetReadDeadlineIn(host_line_deadline_);
  if (line.size() < 6) return;
  lib::LogWrite("VeltoHost " + c->Conn().RemoteAddr() + " написал: " + line);
  std::string uid;
  {
    base::MutexLock lock(&mu_);
    if (auto it = uids_.find(c.get()); it != uids_.end()) uid = it->second;
  }
  // Only a string can read as "register"; numbers and flags read as digits.
  if (uid.empty() && lib::JsonGetString(line, "Message.Action") == "register") {
    if (lib::JsonIsset(line, "Address")) {
      uid = lib::JsonGetString(line, "Address");
      {
        base::MutexLock lock(&mu_);
        uids_[c.get()] = uid;
      }
      lib::LogWrite("Установка ID на порт = " + uid);
    } else {
      lib::LogWrite("Установка ID на порт = не удалась! NIL");
    }
  }
  if (lib::JsonGetString(line, "Address") != uid) return;
  std::shared_ptr<LineSender> up = uplink_();
  if (!up) return;
  base::Status st = up->Send(HostFrame(line) + "\n");
  if (!st.ok()) lib::LogWrite(st.message());
}

void HostHub::onHostClosed(const lib::ClientPtr& c) {
  lib::LogWrite("VeltoHost " + c->Conn().RemoteAddr() + " разорвал подключение");
  std::string uid;
  {
    base::MutexLock lock(&mu_);
    if (auto node = uids_.extract(c.get())) uid = std::move(node.mapped());
  }
  // A failed notice is logged by outHostDisconnect; the link's own end
  // tells the server the rest.
  if (std::shared_ptr<LineSender> up = uplink_()) outHostDisconnect(*up, uid).IgnoreError();
  base::MutexLock lock(&mu_);
  hosts_.erase(std::remove(hosts_.begin(), hosts_.end(), c), hosts_.end());
}

}  // namespace node
