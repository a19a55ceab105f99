#include "glimra/client/client_conn.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "glimra/client/server_messages.h"
#include "glimra/logger/logger.h"

namespace glimra {
namespace {

constexpr std::string_view kProtocolVersion = "RFB 003.008\n";
constexpr size_t kProtocolVersionSize = 12;

// Scans "RFB %d.%d\n" the way a formatted scanner does.
base::Status ParseProtocolVersion(std::string_view pv, int& major, int& minor) {
  if (pv.size() < kProtocolVersionSize) {
    return base::Status::Error(logger::Sprintf("ProtocolVersion message too short (%v < %v)",
                                               pv.size(), kProtocolVersionSize));
  }
  size_t pos = 0;
  auto number = [&](int& out) {
    size_t start = pos;
    bool negative = false;
    if (pos < pv.size() && (pv[pos] == '+' || pv[pos] == '-')) negative = pv[pos++] == '-';
    long long v = 0;
    size_t digits = 0;
    while (pos < pv.size() && std::isdigit(static_cast<unsigned char>(pv[pos]))) {
      v = std::min<long long>(v * 10 + (pv[pos++] - '0'), 1LL << 40);
      ++digits;
    }
    if (digits == 0) {
      pos = start;
      return false;
    }
    out = static_cast<int>(std::clamp<long long>(negative ? -v : v, INT32_MIN, INT32_MAX));
    return true;
  };
  bool ok = pv.substr(0, 4) == "RFB ";
  pos = 4;
  ok = ok && number(major);
  ok = ok && pos < pv.size() && pv[pos++] == '.';
  ok = ok && number(minor);
  if (!ok) return base::Status::Error("error parsing ProtocolVersion.");
  if (pos >= pv.size() || pv[pos] != '\n') {
    return base::Status::Error("newline in format does not match input");
  }
  return base::Status::Ok();
}

// A length-prefixed reason text; "<error>" if it cannot be read.
std::string ReadReason(ByteReader& r) {
  auto len = ReadU32(r);
  if (!len.ok()) return "<error>";
  RfbReadHelper plain(r, nullptr);
  auto text = plain.ReadBytes(*len);
  if (!text.ok()) return "<error>";
  return std::string(text->begin(), text->end());
}

std::string OfferedTypes(const std::vector<uint8_t>& types) {
  return logger::Sprintf("%#v", types);
}

}  // namespace

ClientConn::ClientConn(std::shared_ptr<Stream> stream, std::shared_ptr<ClientConfig> config)
    : stream_(std::move(stream)),
      config_(config ? std::move(config) : std::make_shared<ClientConfig>()),
      listeners_(std::make_shared<MultiListener>()) {}

ClientConn::~ClientConn() {
  // Only to wake the loop; the connection is being dropped either way.
  stream_->Close().IgnoreError();
  if (loop_.joinable()) {
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
}

base::Status ClientConn::Connect() {
  if (auto s = handshake(); !s.ok()) {
    logger::Errorf("ClientConn.Connect error: %v", s);
    stream_->Close().IgnoreError();  // the handshake's error is the one to report
    return s;
  }
  loop_ = std::thread([this] { mainLoop(); });
  return base::Status::Ok();
}

base::Status ClientConn::handshake() {
  Stream& s = *stream_;
  std::array<uint8_t, kProtocolVersionSize> pv;
  if (auto st = ReadFull(s, pv); !st.ok()) return st;
  int major = 0, minor = 0;
  if (auto st = ParseProtocolVersion(
          std::string_view(reinterpret_cast<const char*>(pv.data()), pv.size()), major, minor);
      !st.ok()) {
    return st;
  }
  if (major < 3) {
    return base::Status::Error(
        logger::Sprintf("unsupported major version, less than 3: %d", major));
  }
  if (minor < 8) {
    return base::Status::Error(
        logger::Sprintf("unsupported minor version, less than 8: %d", minor));
  }
  if (auto st = WriteText(s, kProtocolVersion); !st.ok()) return st;

  auto count = ReadU8(s);
  if (!count.ok()) {
    return base::Status::Error(logger::Sprintf("Error reading security types: %v", count.status()));
  }
  if (*count == 0) {
    return base::Status::Error(logger::Sprintf("Error: no security types: %s", ReadReason(s)));
  }
  std::vector<uint8_t> offered(*count);
  if (auto st = ReadFull(s, offered); !st.ok()) return st;

  std::vector<std::shared_ptr<ClientAuth>> prefs = config_->Auth;
  if (prefs.empty()) prefs.push_back(std::make_shared<ClientAuthNone>());
  std::shared_ptr<ClientAuth> chosen;
  for (const auto& a : prefs) {
    if (a && std::find(offered.begin(), offered.end(), a->SecurityType()) != offered.end()) {
      chosen = a;
      break;
    }
  }
  if (!chosen) {
    return base::Status::Error(logger::Sprintf(
        "no suitable auth schemes found. server supported: %s", OfferedTypes(offered)));
  }
  uint8_t type[1] = {chosen->SecurityType()};
  if (auto st = s.Write(type); !st.ok()) return st;
  if (auto st = chosen->Handshake(s); !st.ok()) return st;

  auto result = ReadU32(s);
  if (!result.ok()) return result.status();
  if (*result == 1) {
    return base::Status::Error(logger::Sprintf("security handshake failed: %s", ReadReason(s)));
  }

  uint8_t shared[1] = {static_cast<uint8_t>(config_->Exclusive ? 0 : 1)};
  if (auto st = s.Write(shared); !st.ok()) return st;

  std::array<uint8_t, 4> size;
  if (auto st = ReadFull(s, size); !st.ok()) return st;
  FrameBufferWidth = static_cast<uint16_t>(size[0] << 8 | size[1]);
  FrameBufferHeight = static_cast<uint16_t>(size[2] << 8 | size[3]);
  PixelFormat pf;
  if (auto st = pf.ReadFrom(s); !st.ok()) return st;
  {
    // The target's own format, for the first message on.
    base::MutexLock lock(&state_mu_);
    pixel_format_ = pf;
  }
  auto name_len = ReadU32(s);
  if (!name_len.ok()) return name_len.status();
  RfbReadHelper plain(s, nullptr);
  auto name = plain.ReadBytes(*name_len);
  if (!name.ok()) return name.status();
  DesktopName.assign(name->begin(), name->end());

  auto init = std::make_shared<ServerInit>();
  init->FBWidth = FrameBufferWidth;
  init->FBHeight = FrameBufferHeight;
  init->PixelFormat = pf;
  init->NameLength = *name_len;
  init->NameText = std::move(*name);
  RfbSegment seg;
  seg.SegmentType = SegmentServerInitMessage;
  seg.ServerInitMsg = std::move(init);
  return listeners_->Consume(seg);
}

base::Status RunServerMessageLoop(ByteReader& source, RfbReadHelper& reader, IClientConn& conn,
                                  const std::vector<std::shared_ptr<ServerMessage>>& extra) {
  std::array<std::shared_ptr<ServerMessage>, 256> table;
  for (auto& m : DefaultServerMessages()) table[m->Type()] = m;
  for (auto& m : extra) {
    if (m) table[m->Type()] = m;
  }
  while (true) {
    auto type = ReadU8(source);
    if (!type.ok()) {
      logger::Errorf("ClientConn.MainLoop: error reading messagetype, %s", type.status());
      // The bytes held back still go out; the loop ends on the read error.
      reader.Flush().IgnoreError();
      return type.status();
    }
    const auto& msg = table[*type];
    if (!msg) {
      logger::Errorf("ClientConn.MainLoop: bad message type, %d", *type);
      return base::Status::Error(logger::Sprintf("bad message type, %d", *type));
    }
    conn.MessageStarts();
    const auto signed_type = static_cast<int8_t>(*type);
    logger::Debugf("ClientConn.MainLoop: got ServerMessage:%s", ServerMessageTypeName(signed_type));
    // A consumer's error (a failed write to the viewer) ends the loop, and
    // with it the viewer's session.
    if (auto s = reader.SendMessageStart(signed_type); !s.ok()) return s;
    uint8_t byte[1] = {*type};
    if (auto s = reader.PublishBytes(byte); !s.ok()) return s;
    auto parsed = msg->Read(conn, reader);
    if (!parsed.ok()) {
      logger::Errorf("ClientConn.MainLoop: error parsing message, %s", parsed.status());
      // As above: the parse error is the one that ends the loop.
      reader.Flush().IgnoreError();
      return parsed.status();
    }
    if (logger::Enabled(logger::LogLevelDebug)) {
      logger::Debugf("ClientConn.MainLoop: read & parsed ServerMessage:%d, %s", *type,
                     (*parsed)->String());
    }
  }
}

namespace {
constexpr size_t kMainLoopBuffer = 1 << 20;
}  // namespace

void ClientConn::mainLoop() {
  // One read takes up to a megabyte, as much as a busy target has sent: the
  // relay writes each read to the viewer as it comes, so larger reads mean
  // fewer system calls (and, to a WebSocket viewer, fewer frames). The
  // buffer is refilled from its start only once parsed to its end, so each
  // read has the whole of it.
  buffered_ = std::make_unique<BufferedReader>(*stream_, kMainLoopBuffer);
  RfbReadHelper reader(*buffered_, listeners_);
  reader.SetKeepPayloads(config_->KeepPayloads);
  // The loop logs why it ended; the end itself is what follows here.
  RunServerMessageLoop(*buffered_, reader, *this, config_->ServerMessages).IgnoreError();
  logger::Warn("ClientConn.MainLoop: exiting!");
  // The loop is over; a shutdown that fails leaves nothing to undo.
  stream_->Close().IgnoreError();
  if (config_->OnLoopExit) config_->OnLoopExit();
}

base::Status ClientConn::Close() { return stream_->Close(); }

base::Result<size_t> ClientConn::Read(std::span<uint8_t> buf) { return stream_->Read(buf); }

base::Status ClientConn::Write(std::span<const uint8_t> data) {
  base::MutexLock lock(&write_mu_);
  return stream_->Write(data);
}

PixelFormat ClientConn::CurrentPixelFormat() const {
  base::MutexLock lock(&state_mu_);
  return pixel_format_;
}

EncodingList ClientConn::Encodings() const {
  base::MutexLock lock(&state_mu_);
  return encs_;
}

void ClientConn::SetEncodings(EncodingList encs) {
  base::MutexLock lock(&state_mu_);
  encs_ = std::move(encs);
}

void ClientConn::StorePixelFormat(const PixelFormat& pf) {
  const std::optional<uint64_t> at = stream_->Received();
  base::MutexLock lock(&state_mu_);
  if (at) {
    pending_formats_.push_back({*at, pf});
  } else {
    pixel_format_ = pf;
  }
}

void ClientConn::MessageStarts() {
  // The type byte is already read: the message began one byte before the
  // parse's position.
  base::MutexLock lock(&state_mu_);
  if (pending_formats_.empty()) return;
  const uint64_t start = stream_->Delivered() - (buffered_ ? buffered_->Buffered() : 0) - 1;
  size_t applied = 0;
  while (applied < pending_formats_.size() && pending_formats_[applied].from <= start)
    pixel_format_ = pending_formats_[applied++].pf;
  pending_formats_.erase(pending_formats_.begin(), pending_formats_.begin() + applied);
}

base::Status ClientConn::SetPixelFormat(const PixelFormat& pf) {
  std::vector<uint8_t> msg = {SetPixelFormatMsgType, 0, 0, 0};
  auto wire = pf.Wire();
  msg.insert(msg.end(), wire.begin(), wire.end());
  if (auto s = Write(msg); !s.ok()) return s;
  colorMap = ColorMap{};
  return base::Status::Ok();
}

void ClientConn::Wait() {
  if (loop_.joinable()) loop_.join();
}

bool ClientCanFollow(EncodingType enc) {
  if (enc >= EncJPEGQualityLevelPseudo1 && enc <= EncJPEGQualityLevelPseudo10) return true;
  if (enc >= EncCompressionLevel1 && enc <= EncCompressionLevel10) return true;
  switch (enc) {
    // Read by the encodings.
    case EncRaw:
    case EncCopyRect:
    case EncRRE:
    case EncCoRRE:
    case EncHextile:
    case EncZlib:
    case EncTight:
    case EncZRLE:
    case EncTightPng:
    case EncCursorPseudo:
    case EncLedStatePseudo:
    case EncDesktopNamePseudo:
    // A pseudo-encoding that lets the viewer send a client message of its
    // own is forwarded only while the viewer side reads that message:
    // ExtendedDesktopSize brings SetDesktopSize (251), the QEMU extended
    // key event pseudo-encoding brings message 255. Fence (ClientFence),
    // continuous updates (EnableContinuousUpdates) and xvp have no reader
    // and stay out.
    case EncExtendedDesktopSizePseudo:
    case EncQEMUExtendedKeyEventPseudo:
    // Pseudo-rectangles without a payload.
    case EncDesktopSizePseudo:
    case EncLastRectPseudo:
    case EncPointerPosPseudo:
    case EncQEMUPointerMotionChangePseudo:
      return true;
    default:
      return false;
  }
}

std::vector<EncodingType> FilterFollowable(const std::vector<EncodingType>& encs) {
  std::vector<EncodingType> out;
  for (EncodingType e : encs) {
    if (ClientCanFollow(e)) out.push_back(e);
  }
  return out;
}

}  // namespace glimra
