#include "glimra/server/client_messages.h"

#include <algorithm>
#include <array>

#include "glimra/common/byte_order.h"
#include "glimra/logger/logger.h"

namespace glimra {
namespace {

// The body of a fixed-size message, read in full.
template <size_t N>
base::Result<std::array<uint8_t, N>> ReadBody(ByteReader& r) {
  std::array<uint8_t, N> b{};
  if (auto s = ReadFull(r, b); !s.ok()) return s;
  return b;
}

base::Status Send(ByteWriter& w, const std::vector<uint8_t>& out) { return w.Write(out); }

// Text grows as it arrives, so a viewer that announces a long text and then
// stalls holds no more memory than it has sent.
constexpr size_t kCutTextPiece = 64 * 1024;

}  // namespace

base::Result<std::shared_ptr<ClientMessage>> MsgSetPixelFormat::Read(ByteReader& r) {
  auto b = ReadBody<19>(r);
  if (!b.ok()) return b.status();
  const uint8_t* p = b->data() + 3;
  auto m = std::make_shared<MsgSetPixelFormat>();
  m->PF.BPP = p[0];
  m->PF.Depth = p[1];
  m->PF.BigEndian = p[2];
  m->PF.TrueColor = p[3];
  m->PF.RedMax = LoadBigEndian16(p + 4);
  m->PF.GreenMax = LoadBigEndian16(p + 6);
  m->PF.BlueMax = LoadBigEndian16(p + 8);
  m->PF.RedShift = p[10];
  m->PF.GreenShift = p[11];
  m->PF.BlueShift = p[12];
  return std::shared_ptr<ClientMessage>(std::move(m));
}

base::Status MsgSetPixelFormat::Write(ByteWriter& w) const {
  std::vector<uint8_t> out{Type(), 0, 0, 0, PF.BPP, PF.Depth, PF.BigEndian, PF.TrueColor};
  PutU16(out, PF.RedMax);
  PutU16(out, PF.GreenMax);
  PutU16(out, PF.BlueMax);
  out.insert(out.end(), {PF.RedShift, PF.GreenShift, PF.BlueShift, 0, 0, 0});
  return Send(w, out);
}

std::string MsgSetPixelFormat::String() const { return "&{PF:" + PF.String() + "}"; }

base::Result<std::shared_ptr<ClientMessage>> MsgSetEncodings::Read(ByteReader& r) {
  auto b = ReadBody<3>(r);
  if (!b.ok()) return b.status();
  auto m = std::make_shared<MsgSetEncodings>();
  m->EncNum = LoadBigEndian16(b->data() + 1);
  // At most 65535 numbers of 4 bytes: small enough to read in one piece.
  std::vector<uint8_t> list(size_t{m->EncNum} * 4);
  if (auto s = ReadFull(r, list); !s.ok()) return s;
  m->Encodings.reserve(m->EncNum);
  for (size_t i = 0; i < list.size(); i += 4) {
    m->Encodings.push_back(static_cast<EncodingType>(LoadBigEndian32(list.data() + i)));
  }
  return std::shared_ptr<ClientMessage>(std::move(m));
}

base::Status MsgSetEncodings::Write(ByteWriter& w) const {
  if (EncNum < Encodings.size()) EncNum = static_cast<uint16_t>(Encodings.size());
  std::vector<uint8_t> out{Type(), 0};
  PutU16(out, EncNum);
  for (EncodingType e : Encodings) PutU32(out, static_cast<uint32_t>(e));
  return Send(w, out);
}

std::string MsgSetEncodings::String() const {
  return logger::Sprintf("&{EncNum:%d Encodings:%v}", EncNum, Encodings);
}

base::Result<std::shared_ptr<ClientMessage>> MsgFramebufferUpdateRequest::Read(ByteReader& r) {
  auto b = ReadBody<9>(r);
  if (!b.ok()) return b.status();
  const uint8_t* p = b->data();
  auto m = std::make_shared<MsgFramebufferUpdateRequest>();
  m->Inc = p[0];
  m->X = LoadBigEndian16(p + 1);
  m->Y = LoadBigEndian16(p + 3);
  m->Width = LoadBigEndian16(p + 5);
  m->Height = LoadBigEndian16(p + 7);
  return std::shared_ptr<ClientMessage>(std::move(m));
}

base::Status MsgFramebufferUpdateRequest::Write(ByteWriter& w) const {
  std::vector<uint8_t> out{Type(), Inc};
  for (uint16_t v : {X, Y, Width, Height}) PutU16(out, v);
  return Send(w, out);
}

std::string MsgFramebufferUpdateRequest::String() const {
  return logger::Sprintf("&{Inc:%d X:%d Y:%d Width:%d Height:%d}", Inc, X, Y, Width, Height);
}

base::Result<std::shared_ptr<ClientMessage>> MsgKeyEvent::Read(ByteReader& r) {
  auto b = ReadBody<7>(r);
  if (!b.ok()) return b.status();
  auto m = std::make_shared<MsgKeyEvent>();
  m->Down = (*b)[0];
  m->Key = LoadBigEndian32(b->data() + 3);
  return std::shared_ptr<ClientMessage>(std::move(m));
}

base::Status MsgKeyEvent::Write(ByteWriter& w) const {
  std::vector<uint8_t> out{Type(), Down, 0, 0};
  PutU32(out, Key);
  return Send(w, out);
}

std::string MsgKeyEvent::String() const { return logger::Sprintf("&{Down:%d Key:%d}", Down, Key); }

base::Result<std::shared_ptr<ClientMessage>> MsgPointerEvent::Read(ByteReader& r) {
  auto b = ReadBody<5>(r);
  if (!b.ok()) return b.status();
  auto m = std::make_shared<MsgPointerEvent>();
  m->Mask = (*b)[0];
  m->X = LoadBigEndian16(b->data() + 1);
  m->Y = LoadBigEndian16(b->data() + 3);
  return std::shared_ptr<ClientMessage>(std::move(m));
}

base::Status MsgPointerEvent::Write(ByteWriter& w) const {
  std::vector<uint8_t> out{Type(), Mask};
  PutU16(out, X);
  PutU16(out, Y);
  return Send(w, out);
}

std::string MsgPointerEvent::String() const {
  return logger::Sprintf("&{Mask:%d X:%d Y:%d}", Mask, X, Y);
}

base::Result<std::shared_ptr<ClientMessage>> MsgClientCutText::Read(ByteReader& r) {
  auto b = ReadBody<7>(r);
  if (!b.ok()) return b.status();
  uint32_t length = LoadBigEndian32(b->data() + 3);
  if (length > kMaxClientCutTextLength) {
    return base::Status::Error(logger::Sprintf(
        "ClientCutText length %d exceeds the limit of %d bytes", length, kMaxClientCutTextLength));
  }
  auto m = std::make_shared<MsgClientCutText>();
  m->Length = length;
  while (m->Text.size() < length) {
    size_t old = m->Text.size();
    m->Text.resize(old + std::min<size_t>(kCutTextPiece, length - old));
    auto s = ReadFull(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(m->Text.data()) + old,
                                            m->Text.size() - old));
    if (!s.ok()) return s;
  }
  return std::shared_ptr<ClientMessage>(std::move(m));
}

base::Status MsgClientCutText::Write(ByteWriter& w) const {
  if (Length < Text.size()) Length = static_cast<uint32_t>(Text.size());
  std::vector<uint8_t> out{Type(), 0, 0, 0};
  PutU32(out, Length);
  out.insert(out.end(), Text.begin(), Text.end());
  return Send(w, out);
}

std::string MsgClientCutText::String() const {
  return logger::Sprintf("&{Length:%d Text:%q}", Length, Text);
}

base::Result<std::shared_ptr<ClientMessage>> MsgSetDesktopSize::Read(ByteReader& r) {
  auto b = ReadBody<7>(r);
  if (!b.ok()) return b.status();
  const uint8_t* p = b->data();
  auto m = std::make_shared<MsgSetDesktopSize>();
  m->Width = LoadBigEndian16(p + 1);
  m->Height = LoadBigEndian16(p + 3);
  m->Screens.resize(size_t{p[5]} * kScreenSize);
  if (auto s = ReadFull(r, m->Screens); !s.ok()) return s;
  return std::shared_ptr<ClientMessage>(std::move(m));
}

base::Status MsgSetDesktopSize::Write(ByteWriter& w) const {
  std::vector<uint8_t> out{Type(), 0};
  PutU16(out, Width);
  PutU16(out, Height);
  out.push_back(static_cast<uint8_t>(Screens.size() / kScreenSize));
  out.push_back(0);
  // Whole screens only, as many as the count byte says.
  const size_t whole = Screens.size() / kScreenSize * kScreenSize;
  out.insert(out.end(), Screens.begin(), Screens.begin() + static_cast<std::ptrdiff_t>(whole));
  return Send(w, out);
}

std::string MsgSetDesktopSize::String() const {
  return logger::Sprintf("&{Width:%d Height:%d Screens:%d}", Width, Height,
                         Screens.size() / kScreenSize);
}

base::Result<std::shared_ptr<ClientMessage>> MsgClientQemuExtendedKey::Read(ByteReader& r) {
  auto b = ReadBody<11>(r);
  if (!b.ok()) return b.status();
  const uint8_t* p = b->data();
  auto m = std::make_shared<MsgClientQemuExtendedKey>();
  m->SubType = p[0];
  m->IsDown = LoadBigEndian16(p + 1);
  m->KeySym = LoadBigEndian32(p + 3);
  m->KeyCode = LoadBigEndian32(p + 7);
  return std::shared_ptr<ClientMessage>(std::move(m));
}

base::Status MsgClientQemuExtendedKey::Write(ByteWriter& w) const {
  std::vector<uint8_t> out{Type(), SubType};
  PutU16(out, IsDown);
  PutU32(out, KeySym);
  PutU32(out, KeyCode);
  return Send(w, out);
}

std::string MsgClientQemuExtendedKey::String() const {
  return logger::Sprintf("&{SubType:%d IsDown:%d KeySym:%d KeyCode:%d}", SubType, IsDown, KeySym,
                         KeyCode);
}

std::vector<std::shared_ptr<ClientMessage>> DefaultClientMessages() {
  return {std::make_shared<MsgSetPixelFormat>(),
          std::make_shared<MsgSetEncodings>(),
          std::make_shared<MsgFramebufferUpdateRequest>(),
          std::make_shared<MsgKeyEvent>(),
          std::make_shared<MsgPointerEvent>(),
          std::make_shared<MsgClientCutText>(),
          std::make_shared<MsgSetDesktopSize>(),
          std::make_shared<MsgClientQemuExtendedKey>()};
}

std::string ClientMessageString(const ClientMessage& m) {
  if (auto* p = dynamic_cast<const PrintableClientMessage*>(&m)) return p->String();
  return logger::Sprintf("<type %d>", m.Type());
}

}  // namespace glimra
