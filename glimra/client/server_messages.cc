#include "glimra/client/server_messages.h"

#include <algorithm>
#include <array>

#include "glimra/client/write_to.h"
#include "glimra/common/byte_order.h"
#include "glimra/encodings/encodings.h"
#include "glimra/logger/logger.h"

namespace glimra {
namespace {

// Runs `read` over `source` with a listener list that writes every byte
// read to `sink`.
base::Status CopyThrough(ServerMessage& msg, const char* name, ByteReader& source, ByteWriter& sink,
                         IClientConn& c) {
  auto listeners = std::make_shared<MultiListener>();
  listeners->AddListener(std::make_shared<WriteTo>(sink, name));
  RfbReadHelper r(source, listeners);
  auto got = msg.Read(c, r);
  auto flushed = r.Flush();
  if (!got.ok()) return got.status();
  return flushed;
}

// The five header values of a rectangle as a JSON array, made only when the
// debug line is printed.
struct RectHeader {
  uint16_t x, y, w, h;
  int32_t enc;
  std::string String() const { return logger::Sprintf("[%d,%d,%d,%d,%d]", x, y, w, h, enc); }
};

constexpr size_t kRectHeaderSize = 12;

// A rectangle's header: x, y, width, height and the encoding, big-endian.
Rectangle ParseRectHeader(const uint8_t* p, EncodingType& enc) {
  Rectangle rect;
  rect.X = LoadBigEndian16(p);
  rect.Y = LoadBigEndian16(p + 2);
  rect.Width = LoadBigEndian16(p + 4);
  rect.Height = LoadBigEndian16(p + 6);
  enc = static_cast<int32_t>(LoadBigEndian32(p + 8));
  return rect;
}

}  // namespace

base::Result<std::shared_ptr<ServerMessage>> MsgFramebufferUpdate::Read(IClientConn& c,
                                                                        RfbReadHelper& r) {
  if (auto pad = r.ReadUint8(); !pad.ok()) return pad.status();
  auto count = r.ReadUint16();
  if (!count.ok()) return count.status();
  const uint16_t n = *count;

  auto out = std::make_shared<MsgFramebufferUpdate>();
  // A handful of entries: a flat list searched from the back, so later
  // entries win as in a map filled in order. The update keeps the list, and
  // so the registered objects its rectangles point to, alive.
  EncodingList& table = out->encodings_;
  table = c.Encodings();
  table.push_back(std::make_shared<RawEncoding>());
  // Pseudo-encodings with a payload that viewers commonly ask for; readable
  // even when the connection did not register them.
  if (!extended_desktop_size_) {
    extended_desktop_size_ = std::make_shared<ExtendedDesktopSizePseudoEncoding>();
    desktop_name_ = std::make_shared<DesktopNamePseudoEncoding>();
  }
  table.insert(table.begin(), {extended_desktop_size_, desktop_name_});
  // Rectangles of an update mostly share one encoding: the last match is
  // kept so that the table is searched once per change of encoding.
  EncodingType last_enc = 0;
  IEncoding* last_found = nullptr;
  bool have_last = false;
  auto find = [&](EncodingType enc) -> IEncoding* {
    if (have_last && enc == last_enc) return last_found;
    last_found = nullptr;
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
      if (*it && (*it)->Type() == enc) {
        last_found = it->get();
        break;
      }
    }
    last_enc = enc;
    have_last = true;
    return last_found;
  };
  // The target switches pixel format only between updates.
  const PixelFormat pf = c.CurrentPixelFormat();
  logger::Debugf("MsgFramebufferUpdate.Read: numrects= %d", n);
  // A reader that keeps nothing, while no consumer takes separators and no
  // per-rectangle line is logged, takes a rectangle that lies wholly in the
  // read buffer, header and payload, in one step, without the encoding's
  // Read: the same bytes go out with the same boundaries.
  const bool measure = !r.KeepPayloads() && !logger::Enabled(logger::LogLevelDebug);

  out->Announced = n;
  // Room for a usual update at once; a count far larger (LastRect's 65535)
  // grows with the rectangles that really come.
  out->Rectangles.reserve(std::min<size_t>(n, 1024));
  bool last_rect = false;
  for (int i = 0; i < n && !last_rect; ++i) {
    if (measure && !r.WantsSeparators()) {
      // The rectangles that lie wholly in the buffer, one after another;
      // the first that does not is read below.
      const std::span<const uint8_t> ready = r.Ready();
      size_t taken = 0;
      while (i < n && ready.size() - taken > kRectHeaderSize) {
        EncodingType enc;
        Rectangle rect = ParseRectHeader(ready.data() + taken, enc);
        IEncoding* e = find(enc);
        const size_t len =
            e ? e->MeasureBuffered(pf, rect, ready.subspan(taken + kRectHeaderSize)) : 0;
        if (len == 0) break;
        taken += kRectHeaderSize + len;
        rect.Enc = Unowned(e);
        out->Rectangles.push_back(std::move(rect));
        ++i;
      }
      r.TakeReady(taken);
      if (i == n) break;
    }
    EncodingType enc;
    logger::Debugf("MsgFramebufferUpdate.Read: ###############rect################: %d", i);
    if (auto s = r.SendRectSeparator(-1); !s.ok()) return s;
    std::array<uint8_t, kRectHeaderSize> head;
    if (auto s = r.ReadInto(head); !s.ok()) {
      logger::Errorf("err: %v", s);
      return s;
    }
    Rectangle rect = ParseRectHeader(head.data(), enc);
    if (logger::Enabled(logger::LogLevelDebug)) {
      logger::Debugf("MsgFramebufferUpdate.Read: rect# %d, rect hdr data: enctype=%s, data: %s", i,
                     EncodingTypeName(enc),
                     RectHeader{rect.X, rect.Y, rect.Width, rect.Height, enc});
    }
    if (IEncoding* e = find(enc)) {
      auto got = e->Read(pf, rect, r);
      if (!got.ok()) return got.status();
      rect.Enc = std::move(*got);
    } else if (EncodingTypeName(enc).find("Pseudo") != std::string_view::npos) {
      rect.Enc = std::make_shared<PseudoEncoding>(enc);
      last_rect = enc == EncLastRectPseudo;
    } else {
      auto msg = logger::Sprintf("MsgFramebufferUpdate.Read: unsupported encoding type: %d, %s",
                                 enc, EncodingTypeName(enc));
      logger::Errorf("%s", msg);
      return base::Status::Error(msg);
    }
    out->Rectangles.push_back(std::move(rect));
  }
  if (auto s = r.SendMessageEnd(0); !s.ok()) return s;
  return std::shared_ptr<ServerMessage>(std::move(out));
}

base::Status MsgFramebufferUpdate::CopyTo(ByteReader& r, ByteWriter& w, IClientConn& c) {
  return CopyThrough(*this, "MsgFramebufferUpdate.CopyTo", r, w, c);
}

std::string MsgFramebufferUpdate::String() const {
  std::string s = logger::Sprintf("MsgFramebufferUpdate (type=%d) Rects: ", Type());
  for (const auto& rect : Rectangles) {
    s += rect.String();
    s += '\n';
    if (rect.Enc && rect.Enc->Type() == EncLastRectPseudo) break;
  }
  return s;
}

base::Result<std::shared_ptr<ServerMessage>> MsgSetColorMapEntries::Read(IClientConn&,
                                                                         RfbReadHelper& r) {
  if (auto pad = r.ReadUint8(); !pad.ok()) return pad.status();
  auto first = r.ReadUint16();
  if (!first.ok()) return first.status();
  auto count = r.ReadUint16();
  if (!count.ok()) return count.status();
  auto out = std::make_shared<MsgSetColorMapEntries>();
  out->FirstColor = *first;
  for (uint32_t i = 0; i < *count; ++i) {
    std::array<uint8_t, 6> rgb;
    if (auto s = r.ReadInto(rgb); !s.ok()) return s;
    Color color;
    color.cmIndex = *first + i;
    color.R = static_cast<uint16_t>(rgb[0] << 8 | rgb[1]);
    color.G = static_cast<uint16_t>(rgb[2] << 8 | rgb[3]);
    color.B = static_cast<uint16_t>(rgb[4] << 8 | rgb[5]);
    out->Colors.push_back(color);
  }
  if (auto s = r.SendMessageEnd(1); !s.ok()) return s;
  return std::shared_ptr<ServerMessage>(std::move(out));
}

base::Status MsgSetColorMapEntries::CopyTo(ByteReader& r, ByteWriter& w, IClientConn& c) {
  return CopyThrough(*this, "MsgSetColorMapEntries.CopyTo", r, w, c);
}

std::string MsgSetColorMapEntries::String() const {
  return logger::Sprintf("MsgSetColorMapEntries (type=%d) first:%d colors: %v: ", Type(),
                         FirstColor, Colors);
}

base::Result<std::shared_ptr<ServerMessage>> MsgBell::Read(IClientConn&, RfbReadHelper& r) {
  if (auto s = r.SendMessageEnd(2); !s.ok()) return s;
  return std::shared_ptr<ServerMessage>(std::make_shared<MsgBell>());
}

base::Status MsgBell::CopyTo(ByteReader&, ByteWriter&, IClientConn&) { return base::Status::Ok(); }

std::string MsgBell::String() const { return logger::Sprintf("MsgBell (type=%d)", Type()); }

base::Result<std::shared_ptr<ServerMessage>> MsgServerCutText::Read(IClientConn&,
                                                                    RfbReadHelper& r) {
  std::array<uint8_t, 3> pad;
  if (auto s = r.ReadInto(pad); !s.ok()) return s;
  auto len = r.ReadUint32();
  if (!len.ok()) return len.status();
  auto text = r.ReadBytes(*len);
  if (!text.ok()) return text.status();
  auto out = std::make_shared<MsgServerCutText>();
  out->Text.assign(text->begin(), text->end());
  if (auto s = r.SendMessageEnd(3); !s.ok()) return s;
  return std::shared_ptr<ServerMessage>(std::move(out));
}

base::Status MsgServerCutText::CopyTo(ByteReader& r, ByteWriter& w, IClientConn& c) {
  return CopyThrough(*this, "MsgServerCutText.CopyTo", r, w, c);
}

std::string MsgServerCutText::String() const {
  return logger::Sprintf("MsgServerCutText (type=%d)", Type());
}

base::Result<std::shared_ptr<ServerMessage>> MsgServerFence::Read(IClientConn&, RfbReadHelper& r) {
  std::array<uint8_t, 3> pad;
  if (auto s = r.ReadInto(pad); !s.ok()) return s;
  if (auto flags = r.ReadUint32(); !flags.ok()) return flags.status();
  auto len = r.ReadUint8();
  if (!len.ok()) return len.status();
  if (auto s = r.Skip(*len); !s.ok()) return s;
  if (auto s = r.SendMessageEnd(static_cast<int8_t>(Type())); !s.ok()) return s;
  if (auto self = weak_from_this().lock()) return std::shared_ptr<ServerMessage>(self);
  // Not owned by a shared_ptr: hand out a non-owning reference.
  return std::shared_ptr<ServerMessage>(std::shared_ptr<ServerMessage>(), this);
}

base::Status MsgServerFence::CopyTo(ByteReader&, ByteWriter&, IClientConn&) {
  return base::Status::Ok();
}

std::string MsgServerFence::String() const {
  return logger::Sprintf("MsgServerFence (type=%d)", Type());
}

std::vector<std::shared_ptr<ServerMessage>> DefaultServerMessages() {
  return {std::make_shared<MsgFramebufferUpdate>(), std::make_shared<MsgSetColorMapEntries>(),
          std::make_shared<MsgBell>(), std::make_shared<MsgServerCutText>(),
          std::make_shared<MsgServerFence>()};
}

}  // namespace glimra
