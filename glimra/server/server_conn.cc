#include "glimra/server/server_conn.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "glimra/common/rfb_constants.h"
#include "glimra/logger/logger.h"
#include "glimra/server/client_messages.h"

namespace glimra {
namespace {

// Formats a record only when its log line is printed.
struct MessageText {
  const ClientMessage* m;
  std::string String() const { return m ? ClientMessageString(*m) : "<nil>"; }
};

struct ServerInitText {
  const ServerInit& si;
  std::string String() const {
    return logger::Sprintf("&{FBWidth:%d FBHeight:%d PixelFormat:%v NameLength:%d NameText:%v}",
                           si.FBWidth, si.FBHeight, si.PixelFormat, si.NameLength, si.NameText);
  }
};

// Scans an unsigned decimal number, skipping blanks before it as a
// formatted-text scanner does.
bool ScanNumber(std::string_view& s, unsigned& out) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  size_t n = 0;
  unsigned long long v = 0;
  while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) {
    v = v * 10 + static_cast<unsigned>(s[n] - '0');
    if (v > 0xffffffffULL) return false;
    ++n;
  }
  if (n == 0) return false;
  out = static_cast<unsigned>(v);
  s.remove_prefix(n);
  return true;
}

// The type a 3.3 viewer gets, since it cannot choose: VNC authentication
// whenever it is offered (a configured password must never be bypassed),
// else None, else the first offered type.
SecurityHandler* PickSecurityFor33(const ServerConfig& cfg) {
  for (SecurityType want : {SecTypeVNC, SecTypeNone}) {
    for (const auto& h : cfg.SecurityHandlers) {
      if (h && h->Type() == want) return h.get();
    }
  }
  return cfg.SecurityHandlers.empty() ? nullptr : cfg.SecurityHandlers.front().get();
}

}  // namespace

namespace {

// The viewer's stream, noting a failed write.
class WriteWatch : public Stream {
 public:
  WriteWatch(std::shared_ptr<Stream> inner, std::shared_ptr<std::atomic<bool>> failed)
      : inner_(std::move(inner)), failed_(std::move(failed)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Status Write(std::span<const uint8_t> data) override {
    base::Status s = inner_->Write(data);
    if (!s.ok()) failed_->store(true);
    return s;
  }
  base::Status Close() override { return inner_->Close(); }
  bool CanWriteSpliced() const override { return inner_->CanWriteSpliced(); }
  base::Status WriteSpliced(SplicePipe& pipe, size_t size) override {
    base::Status s = inner_->WriteSpliced(pipe, size);
    if (!s.ok()) failed_->store(true);
    return s;
  }

 private:
  const std::shared_ptr<Stream> inner_;
  const std::shared_ptr<std::atomic<bool>> failed_;
};

}  // namespace

ServerConn::ServerConn(std::shared_ptr<Stream> c, const ServerConfig* cfg)
    : c_(std::make_shared<WriteWatch>(std::move(c), write_failed_)),
      reader_(*c_),
      cfg_(cfg),
      color_map_(cfg->ColorMap),
      encodings_(cfg->Encodings),
      fb_height_(cfg->Height),
      fb_width_(cfg->Width),
      pixel_format_(cfg->PixelFormat) {}

::glimra::PixelFormat ServerConn::CurrentPixelFormat() const {
  base::MutexLock lock(&fields_mu_);
  return pixel_format_;
}

void ServerConn::SetPixelFormat(const ::glimra::PixelFormat& pf) {
  base::MutexLock lock(&fields_mu_);
  pixel_format_ = pf;
}

std::string ServerConn::DesktopName() const {
  base::MutexLock lock(&fields_mu_);
  return desktop_name_;
}

void ServerConn::SetDesktopName(std::string name) {
  base::MutexLock lock(&fields_mu_);
  desktop_name_ = std::move(name);
}

EncodingList ServerConn::Encodings() const {
  base::MutexLock lock(&fields_mu_);
  return encodings_;
}

void ServerConn::SetEncodings(const std::vector<EncodingType>& encs) {
  base::MutexLock lock(&fields_mu_);
  for (EncodingType t : encs) {
    for (const auto& e : cfg_->Encodings) {
      if (e && e->Type() == t) {
        encodings_.push_back(e);
        break;
      }
    }
  }
}

uint16_t ServerConn::Width() const {
  base::MutexLock lock(&fields_mu_);
  return fb_width_;
}

void ServerConn::SetWidth(uint16_t w) {
  base::MutexLock lock(&fields_mu_);
  fb_width_ = w;
}

uint16_t ServerConn::Height() const {
  base::MutexLock lock(&fields_mu_);
  return fb_height_;
}

void ServerConn::SetHeight(uint16_t h) {
  base::MutexLock lock(&fields_mu_);
  fb_height_ = h;
}

std::string ServerConn::Protocol() const {
  base::MutexLock lock(&fields_mu_);
  return protocol_;
}

void ServerConn::SetProtoVersion(std::string version) {
  base::MutexLock lock(&fields_mu_);
  protocol_ = std::move(version);
}

unsigned ServerConn::ViewerMinor() const {
  base::MutexLock lock(&fields_mu_);
  return viewer_minor_;
}

void ServerConn::SetViewerMinor(unsigned minor) {
  base::MutexLock lock(&fields_mu_);
  viewer_minor_ = minor;
}

bool ServerConn::Shared() const {
  base::MutexLock lock(&fields_mu_);
  return shared_;
}

void ServerConn::SetShared(bool shared) {
  base::MutexLock lock(&fields_mu_);
  shared_ = shared;
}

void ServerConn::SetColorMap(const ::glimra::ColorMap& cm) {
  auto copy = std::make_shared<::glimra::ColorMap>(cm);
  base::MutexLock lock(&fields_mu_);
  color_map_ = std::move(copy);
}

base::Result<size_t> ServerConn::Read(std::span<uint8_t> buf) { return reader_.Read(buf); }

base::Status ServerConn::Write(std::span<const uint8_t> data) { return c_->Write(data); }

base::Status ServerConn::Close() { return c_->Close(); }

base::Status ServerConn::handle() {
  std::array<std::shared_ptr<ClientMessage>, 256> table;
  for (const auto& m : cfg_->ClientMessages) {
    if (m) table[m->Type()] = m;
  }
  base::Status result;
  for (;;) {
    auto type = ReadU8(*this);
    if (!type.ok()) {
      logger::Errorf("ServerConn.handle error: %v", type.status());
      result = type.status();
      break;
    }
    logger::Debugf("ServerConn.handle: got messagetype, %d", *type);
    const auto& proto = table[*type];
    logger::Debugf("ServerConn.handle: found message type, %v", proto != nullptr);
    if (!proto) {
      // Its length is unknown, so nothing after it can be parsed.
      logger::Errorf("ServerConn.handle: unsupported message-type: %v", *type);
      result = base::Status::Error(logger::Sprintf("unsupported message-type: %v", *type));
      break;
    }
    auto msg = proto->Read(*this);
    if (msg.ok()) {
      if (auto* se = dynamic_cast<const MsgSetEncodings*>(msg->get())) SetEncodings(se->Encodings);
    }
    logger::Debugf("ServerConn.handle: got parsed messagetype, %v",
                   MessageText{msg.ok() ? msg->get() : nullptr});
    if (!msg.ok()) {
      logger::Errorf("srv err %s", msg.status());
      result = msg.status();
      break;
    }
    if (auto* spf = dynamic_cast<const MsgSetPixelFormat*>(msg->get())) {
      logger::Debugf("ClientUpdater.Consume: updating pixel format");
      SetPixelFormat(spf->PF);
    }
    logger::Debugf("IServerConn.Handle got ClientMessage: %s, %v", ClientMessageTypeName(*type),
                   MessageText{msg->get()});
    RfbSegment seg;
    seg.SegmentType = SegmentFullyParsedClientMessage;
    seg.ClientMsg = *msg;
    if (auto s = Listeners->Consume(seg); !s.ok()) {
      logger::Errorf("IServerConn.Handle: listener consume err %s", s);
      result = s;
      break;
    }
  }
  RfbSegment closed;
  closed.SegmentType = SegmentConnectionClosed;
  // The loop is over whatever the consumers answer; its own error is the
  // one to return.
  Listeners->Consume(closed).IgnoreError();
  return result;
}

base::Result<std::shared_ptr<ServerConn>> NewServerConn(std::shared_ptr<Stream> c,
                                                        const ServerConfig* cfg) {
  if (cfg->ClientMessages.empty()) return base::Status::Error("ClientMessage 0");
  return std::make_shared<ServerConn>(std::move(c), cfg);
}

base::Status attachNewServerConn(std::shared_ptr<Stream> c, const ServerConfig* cfg,
                                 const std::string& sessionId) {
  auto made = NewServerConn(std::move(c), cfg);
  if (!made.ok()) return made.status();
  std::shared_ptr<ServerConn> conn = std::move(*made);
  constexpr size_t kHook = 3;
  const ServerHandler steps[] = {ServerVersionHandler, ServerSecurityHandler,
                                 ServerClientInitHandler, cfg->NewConnHandler,
                                 ServerServerInitHandler};
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (!steps[i]) continue;
    if (auto s = steps[i](*cfg, conn); !s.ok()) {
      conn->Close().IgnoreError();  // the step's error is the one to report
      if (i > kHook && steps[kHook]) {
        // What the hook set up (a target connection, a recorder) ends with
        // the viewer, as after the message loop.
        RfbSegment closed;
        closed.SegmentType = SegmentConnectionClosed;
        conn->Listeners->Consume(closed).IgnoreError();  // the viewer is gone either way
      }
      return s;
    }
  }
  conn->SessionId = cfg->UseDummySession ? std::string(kDummySession) : sessionId;
  // How the loop ended is reported by its own log lines and its closing
  // segment; the viewer is finished either way.
  conn->handle().IgnoreError();
  conn->Close().IgnoreError();  // nothing is left to undo on a failed shutdown
  return base::Status::Ok();
}

base::Status ServerVersionHandler(const ServerConfig&, const std::shared_ptr<ServerConn>& c) {
  if (auto s = WriteText(*c, kProtoVersion38); !s.ok()) return s;
  std::array<uint8_t, ProtoVersionLength> pv;
  if (auto s = ReadFull(*c, pv); !s.ok()) return s;
  auto v = ParseProtoVersion(pv);
  if (!v.ok()) return v.status();
  if (v->major == 3 && v->minor >= 8) {
    c->SetProtoVersion(kProtoVersion38);
  } else if (v->major == 3 && v->minor >= 3) {
    c->SetProtoVersion(kProtoVersion33);
  } else {
    return base::Status::Error("ProtocolVersion handshake failed; unsupported version '" +
                               std::string(reinterpret_cast<const char*>(pv.data()), pv.size()) +
                               "'");
  }
  c->SetViewerMinor(v->minor);
  return base::Status::Ok();
}

base::Status ServerSecurityHandler(const ServerConfig& cfg, const std::shared_ptr<ServerConn>& c) {
  const unsigned minor = c->ViewerMinor();
  SecurityHandler* chosen = nullptr;
  if (minor < kMinorSecurityList) {
    chosen = PickSecurityFor33(cfg);
    if (!chosen) {
      // Type 0 is the 3.3 form of "connection failed" and carries a reason.
      const std::string_view reason = "no security type available";
      std::vector<uint8_t> out;
      PutU32(out, 0);
      PutU32(out, static_cast<uint32_t>(reason.size()));
      out.insert(out.end(), reason.begin(), reason.end());
      // The viewer may already be gone; the refusal is what matters.
      c->Write(out).IgnoreError();
      return base::Status::Error(std::string(reason));
    }
    std::vector<uint8_t> type;
    PutU32(type, chosen->Type());
    if (auto s = c->Write(type); !s.ok()) return s;
  } else {
    std::vector<uint8_t> offer{static_cast<uint8_t>(cfg.SecurityHandlers.size())};
    for (const auto& h : cfg.SecurityHandlers) offer.push_back(h->Type());
    if (auto s = c->Write(offer); !s.ok()) return s;
    auto choice = ReadU8(*c);
    if (!choice.ok()) return choice.status();
    for (const auto& h : cfg.SecurityHandlers) {
      if (h->Type() == *choice) {
        chosen = h.get();
        break;
      }
    }
    if (!chosen) {
      return base::Status::Error(logger::Sprintf("server type %d not implemented", *choice));
    }
  }
  if (auto s = chosen->Auth(*c); !s.ok()) return s;
  // Before 3.8 only VNC authentication ends with a SecurityResult.
  if (minor < kMinorSecurityResultAlways && chosen->Type() == SecTypeNone) {
    return base::Status::Ok();
  }
  const uint8_t ok[4] = {0, 0, 0, 0};
  return c->Write(ok);
}

base::Status ServerClientInitHandler(const ServerConfig&, const std::shared_ptr<ServerConn>& c) {
  // The shared flag goes on to the target with the viewer's own connection.
  auto shared = ReadU8(*c);
  if (!shared.ok()) return shared.status();
  c->SetShared(*shared != 0);
  return base::Status::Ok();
}

base::Status ServerServerInitHandler(const ServerConfig& cfg,
                                     const std::shared_ptr<ServerConn>& c) {
  ServerInit si;
  si.FBWidth = c->Width();
  si.FBHeight = c->Height();
  si.PixelFormat = c->CurrentPixelFormat();
  si.NameLength = static_cast<uint32_t>(cfg.DesktopName.size());
  si.NameText.assign(cfg.DesktopName.begin(), cfg.DesktopName.end());
  logger::Debugf("Server.ServerServerInitHandler initMessage: %v", ServerInitText{si});
  std::vector<uint8_t> out;
  PutU16(out, si.FBWidth);
  PutU16(out, si.FBHeight);
  auto pf = si.PixelFormat.Wire();
  out.insert(out.end(), pf.begin(), pf.end());
  PutU32(out, si.NameLength);
  out.insert(out.end(), si.NameText.begin(), si.NameText.end());
  return c->Write(out);
}

base::Result<ProtoVersion> ParseProtoVersion(std::span<const uint8_t> pv) {
  if (pv.size() < ProtoVersionLength) {
    return base::Status::Error(logger::Sprintf("ProtocolVersion message too short (%v < %v)",
                                               pv.size(), ProtoVersionLength));
  }
  std::string_view s(reinterpret_cast<const char*>(pv.data()), pv.size());
  ProtoVersion v;
  bool ok = s.substr(0, 4) == "RFB ";
  if (ok) s.remove_prefix(4);
  ok = ok && ScanNumber(s, v.major) && !s.empty() && s.front() == '.';
  if (ok) s.remove_prefix(1);
  ok = ok && ScanNumber(s, v.minor);
  if (!ok) return base::Status::Error("error parsing ProtocolVersion.");
  return v;
}

void SetUint32(std::span<uint8_t> buf, size_t pos, uint32_t value) {
  if (pos > buf.size() || buf.size() - pos < 4) return;
  buf[pos] = static_cast<uint8_t>(value >> 24);
  buf[pos + 1] = static_cast<uint8_t>(value >> 16);
  buf[pos + 2] = static_cast<uint8_t>(value >> 8);
  buf[pos + 3] = static_cast<uint8_t>(value);
}

}  // namespace glimra
