#include "server/channels/node_channel.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/base/base64.h"
#include "lib/base/syscall.h"
#include "lib/line_log.h"
#include "lib/log.h"
#include "lib/tcp_server.h"
#include "server/gate.h"

namespace server {
namespace {

using nlohmann::json;

const char* TypeName(const json& v) { return v.type_name(); }

base::Status TypeError(std::string_view field, const json& v, std::string_view want) {
  return base::Status::Error(
      fmt::format("cannot decode {} into field {} of type {}", TypeName(v), field, want));
}

// The string member `key` of `obj` into `dst`; absent or null leaves it.
base::Status DecodeString(const json& obj, const char* key, std::string_view field,
                          std::string& dst) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Status::Ok();
  if (!it->is_string()) return TypeError(field, *it, "string");
  dst = it->get<std::string>();
  return base::Status::Ok();
}

// An object member: absent or null leaves `dst`; anything else but an
// object fails.
template <typename Fn>
base::Status DecodeObject(const json& obj, const char* key, std::string_view field, Fn&& fn) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Status::Ok();
  if (!it->is_object()) return TypeError(field, *it, "object");
  return fn(*it);
}

// Decodes one object over `rec`; `frame` receives the "Frame" member when it
// is there and not null. On failure `rec` may be half-updated, so callers
// decode into a copy. (The frame is never re-serialised or copied: both
// recurse, and a hostile frame may nest deeply.)
base::Status DecodeInto(const json& doc, messageFromNode& rec, const json** frame) {
  if (!doc.is_object()) return TypeError("messageFromNode", doc, "object");
  if (base::Status st = DecodeString(doc, "Address", "Address", rec.Address); !st.ok()) return st;
  if (auto it = doc.find("IsNode"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return TypeError("IsNode", *it, "bool");
    rec.IsNode = it->get<bool>();
  }
  base::Status st = DecodeObject(doc, "Message", "Message", [&](const json& m) {
    if (base::Status s = DecodeString(m, "Action", "Message.Action", rec.Message.Action); !s.ok()) {
      return s;
    }
    if (base::Status s = DecodeString(m, "Ip", "Message.Ip", rec.Message.Ip); !s.ok()) return s;
    return DecodeObject(m, "info", "Message.info", [&](const json& info) {
      return DecodeObject(info, "node", "Message.info.node", [&](const json& node) {
        return DecodeString(node, "hostname", "Message.info.node.hostname",
                            rec.Message.info.node.hostname);
      });
    });
  });
  if (!st.ok()) return st;
  if (auto it = doc.find("Frame"); it != doc.end()) *frame = it->is_null() ? nullptr : &*it;
  return base::Status::Ok();
}

base::Result<json> ParseJson(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag and its
    // "; last read: '...'" quote of the input: the line itself is logged
    // beside the error, in its log-safe form.
    std::string_view what = e.what();
    if (size_t close = what.find("] "); what.front() == '[' && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    if (size_t quote = what.find("; last read:"); quote != std::string_view::npos) {
      what = what.substr(0, quote);
    }
    return base::Status::Error(std::string(what));
  }
}

// `text` as a JSON string: quoted, escaped, one line.
std::string Quoted(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

void PrintNodes(const std::vector<const void*>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{}", entries[i]);
  }
  out += "]\n";
  // Console output is best effort: there is nowhere to report its failure.
  base::WriteAll(1, out).IgnoreError();
}

}  // namespace

base::Status ParseMessage(std::string_view message, messageFromNode& out) {
  auto doc = ParseJson(message);
  if (!doc.ok()) return doc.status();
  if (doc->is_null()) return base::Status::Error("empty message: null");
  messageFromNode rec = out;
  const json* frame = nullptr;
  if (base::Status st = DecodeInto(*doc, rec, &frame); !st.ok()) return st;
  rec.EnvelopeAddress = rec.Address;
  if (frame != nullptr) {
    messageFromNode framed = rec;
    const json* inner = nullptr;
    if (DecodeInto(*frame, framed, &inner).ok()) rec = std::move(framed);
  } else {
    rec.IsNode = true;
  }
  out = std::move(rec);
  return base::Status::Ok();
}

std::string DisconnectNotice(const std::string& uid) {
  // The identifier comes from the node; escaped so that it stays one string.
  std::string quoted = Quoted(uid);
  return fmt::format("{{\"Address\":{},\"Message\":{{\"Action\":\"disconnect\"}}}}", quoted);
}

std::chrono::milliseconds NodeLineDeadline() {
  static const std::chrono::milliseconds deadline = [] {
    const char* v = std::getenv("VELTO_NODE_LINE_DEADLINE_MS");
    long ms = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 20000);
  }();
  return deadline;
}

base::Status NodeChannel::Start() {
  auto mode = lib::ParseTlsMode(cfg_.VeltoTLS);
  if (!mode.ok()) return mode.status();
  std::shared_ptr<lib::TlsContext> tls;
  if (*mode != lib::TlsMode::kOff) {
    auto loaded = lib::TlsContext::Load(
        lib::TlsContext::Side::kServer,
        {cfg_.VeltoTLSCert, cfg_.VeltoTLSKey, cfg_.VeltoTLSCA, cfg_.VeltoTLSCRL});
    if (!loaded.ok()) return loaded.status();
    tls = std::move(loaded).value();
  }
  if (auto limit = lib::RaiseFileLimit(); !limit.ok()) lib::LogWrite(limit.status().message());

  listener_ = std::make_unique<lib::TCPServer>(cfg_.VeltoServerListen);
  listener_->SetTls(*mode, tls);
  listener_->OnNewTCPClientInfo([this](const lib::ClientPtr& c) { OnConnect(c); });
  listener_->OnNewMessage(
      [this](const lib::ClientPtr& c, const std::string& line) { OnLine(c, line); });
  listener_->OnTCPClientInfoConnectionClosed(
      [this](const lib::ClientPtr& c, const base::Status&) { OnClosed(c); });

  lib::LogWrite("Запуск VeltoServer => " + cfg_.VeltoServerListen);
  if (tls)
    lib::LogWrite("TLS on the node channel: " + cfg_.VeltoTLS + ", authority " + cfg_.VeltoTLSCA);
  listener_->Start();
  if (base::Status st = listener_->Bind(); !st.ok()) {
    return base::Status::Error(st.code(), "Не могу запустить TCPServer. " + st.message());
  }
  // Bound above, so the loop only ends with Stop.
  std::thread([this] { listener_->Listen().IgnoreError(); }).detach();
  return base::Status::Ok();
}

void NodeChannel::OnConnect(const lib::ClientPtr& c) {
  c->Conn().SetReadDeadlineIn(std::chrono::seconds(cfg_.TCPReadDeadline));
  lib::LogWrite("VeltoServer " + c->Conn().RemoteAddr() + " подключен");
  PrintNodes(registry_.Add(c));
}

void NodeChannel::OnLine(const lib::ClientPtr& c, const std::string& line) {
  c->Conn().SetReadDeadlineIn(NodeLineDeadline());
  if (line.size() < 5) return;
  messageFromNode msg;
  if (base::Status st = ParseMessage(line, msg); !st.ok()) {
    lib::LogWrite(
        fmt::format("Ошибка чтения сообщения:  {} {}", lib::LogSafeLine(line), st.message()));
    return;
  }
  if (!SpeaksForItself(c, msg)) return;
  const std::string& peer = c->Conn().RemoteAddr();
  lib::LogWrite("VeltoServer " + peer + " написал: " + lib::LogSafeLine(line));
  if (msg.IsNode) {
    lib::LogWrite(peer);
    // An empty Address leaves the connection open for a later message.
    if (registry_.Name(c, msg.Address)) lib::LogWrite("Установка ID на порт = " + msg.Address);
  }
  HandToGate(c, line);
}

bool NodeChannel::SpeaksForItself(const lib::ClientPtr& c, const messageFromNode& msg) {
  if (!c->Conn().Authenticated()) return true;
  const std::string& identity = c->Conn().PeerIdentity();
  const std::string& peer = c->Conn().RemoteAddr();
  if (msg.EnvelopeAddress != identity) {
    lib::LogWrite(fmt::format("VeltoServer {}: line for {} refused, the certificate is for {}",
                              peer, Quoted(msg.EnvelopeAddress), Quoted(identity)));
    return false;
  }
  // A frame may carry a host's own "Address", but never an identifying
  // message for another node.
  if (msg.IsNode && !msg.Address.empty() && msg.Address != identity) {
    lib::LogWrite(
        fmt::format("VeltoServer {}: identifies as {}, the certificate is for {}; closing", peer,
                    Quoted(msg.Address), Quoted(identity)));
    // Already closed by the peer or a deadline: nothing more to end.
    c->Close().IgnoreError();
    return false;
  }
  return true;
}

void NodeChannel::OnClosed(const lib::ClientPtr& c) {
  lib::LogWrite("VeltoServer " + c->Conn().RemoteAddr() + " разорвал подключение");
  if (!c->Conn().Negotiated()) {
    // Refused by TLS before any line: no node was there, so the gate is
    // not told (nor run once per refused connection).
    registry_.Remove(c);
    return;
  }
  // The entry stays routable until its notice has reached the gate.
  HandToGate(c, DisconnectNotice(registry_.IdOf(c)));
  registry_.Remove(c);
}

bool NodeChannel::Stop(std::chrono::steady_clock::time_point deadline) {
  {
    base::MutexLock lock(&gate_mu_);
    stopping_ = true;
  }
  if (listener_) listener_->Stop();
  base::MutexLock lock(&gate_mu_);
  while (gate_calls_ > 0 && gate_idle_.WaitUntil(deadline)) {
  }
  return gate_calls_ == 0;
}

void NodeChannel::HandToGate(const lib::ClientPtr& c, const std::string& text) {
  {
    base::MutexLock lock(&gate_mu_);
    if (stopping_) return;  // the server is stopping: its hosts go offline
    ++gate_calls_;
  }
  // The bare name keeps a variable of the server's own environment away
  // from lines nobody vouches for.
  const std::string peer_id = c->Conn().Authenticated()
                                  ? std::string(kPeerIdVariable) + "=" + c->Conn().PeerIdentity()
                                  : std::string(kPeerIdVariable);
  SendToPHP(cfg_.VeltoGateCmd, base::Base64Encode(text), {peer_id});
  base::MutexLock lock(&gate_mu_);
  if (--gate_calls_ == 0) gate_idle_.SignalAll();
}

}  // namespace server
