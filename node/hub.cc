// The host hub: host agents connect here while the node may work; their
// lines go up to the server as host frames.
#include <algorithm>
#include <thread>

#include "lib/json.h"
#include "lib/log.h"
#include "node/json_text.h"
#include "node/node.h"

namespace node {

void Node::StartHub() {
  auto server_hub = std::make_shared<lib::TCPServer>(cfg.VeltoNodeListen);
  server_hub->OnNewTCPClientInfo([this](const lib::ClientPtr& c) { onHostConnected(c); });
  server_hub->OnNewMessage(
      [this](const lib::ClientPtr& c, const std::string& line) { onHostMessage(c, line); });
  server_hub->OnTCPClientInfoConnectionClosed(
      [this](const lib::ClientPtr& c, const base::Status&) { onHostClosed(c); });
  server_hub->SetAccept(false);
  hub = server_hub;
  lib::LogWrite("Запуск VeltoNode " + cfg.VeltoNodeListen);
  if (base::Status st = server_hub->Bind(); !st.ok()) {
    lib::LogFatal("Не могу запустить TCPServer. " + st.message());
  }
  // Bound above, so the loop only ends with Stop.
  std::thread([server_hub] { server_hub->Listen().IgnoreError(); }).detach();
}

std::string Node::HostFrame(std::string_view host_line) const {
  std::string frame = "{\"Address\":\"" + JsonEscape(id) + "\",\"Frame\":";
  frame += TrimLineEnd(host_line);
  frame += "}";
  return frame;
}

base::Status Node::outHostDisconnect(LineSender& client, const std::string& host_uid) {
  std::string inner =
      "{\"Address\":\"" + JsonEscape(host_uid) + "\",\"Message\":{\"Action\":\"disconnect\"}}";
  std::string frame = HostFrame(inner);
  lib::LogWrite("Отправка серверу что хост отключился :" + frame);
  base::Status st = client.Send(frame);
  if (!st.ok()) lib::LogWrite(st.message());
  return st;
}

void Node::SendToHosts(const std::string& host_uid, const std::string& message) {
  std::vector<lib::ClientPtr> targets;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& h : hosts) {
      if (h->Uid() == host_uid) targets.push_back(h);
    }
  }
  for (const auto& h : targets) {
    (void)h->Send(message + "\n");
    lib::LogWrite("Отправка VeltoHost сообщения: " + message);
  }
}

void Node::CloseHosts() {
  std::vector<lib::ClientPtr> all;
  {
    std::lock_guard<std::mutex> lock(mu);
    all.swap(hosts);
  }
  for (const auto& h : all) (void)h->Close();
}

void Node::onHostConnected(const lib::ClientPtr& c) {
  c->Conn().SetReadDeadlineIn(std::chrono::seconds(cfg.TCPReadDeadline));
  lib::LogWrite("VeltoHost " + c->Conn().RemoteAddr() + " подключен");
  std::lock_guard<std::mutex> lock(mu);
  hosts.push_back(c);
}

void Node::onHostMessage(const lib::ClientPtr& c, const std::string& line) {
  c->Conn().SetReadDeadlineIn(host_line_deadline);
  if (line.size() < 6) return;
  lib::LogWrite("VeltoHost " + c->Conn().RemoteAddr() + " написал: " + line);
  std::string uid;
  {
    std::lock_guard<std::mutex> lock(mu);
    uid = c->Uid();
  }
  // Only a string can read as "register"; numbers and flags read as digits.
  if (uid.empty() && lib::JsonGetString(line, "Message.Action") == "register") {
    if (lib::JsonIsset(line, "Address")) {
      uid = lib::JsonGetString(line, "Address");
      {
        std::lock_guard<std::mutex> lock(mu);
        c->SetUid(uid);
      }
      lib::LogWrite("Установка ID на порт = " + uid);
    } else {
      lib::LogWrite("Установка ID на порт = не удалась! NIL");
    }
  }
  if (lib::JsonGetString(line, "Address") != uid) return;
  std::shared_ptr<LineSender> up = link;
  if (!up) return;
  base::Status st = up->Send(HostFrame(line) + "\n");
  if (!st.ok()) lib::LogWrite(st.message());
}

void Node::onHostClosed(const lib::ClientPtr& c) {
  lib::LogWrite("VeltoHost " + c->Conn().RemoteAddr() + " разорвал подключение");
  std::string uid;
  {
    std::lock_guard<std::mutex> lock(mu);
    uid = c->Uid();
  }
  if (std::shared_ptr<LineSender> up = link) (void)outHostDisconnect(*up, uid);
  std::lock_guard<std::mutex> lock(mu);
  hosts.erase(std::remove(hosts.begin(), hosts.end(), c), hosts.end());
}

}  // namespace node
