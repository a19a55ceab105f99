// The viewer-to-server messages: one record kind per RFB client message
// (plus the QEMU extended key event), each able to read its body from a
// viewer and write itself out again towards the target.
//
// Read starts after the type byte and returns a new record; the prototype it
// is called on is left untouched, so one prototype serves every connection
// at once. Write sends the type byte and the body in one write. Records are
// plain values once read; Write may raise a count field to the length of its
// list (see MsgSetEncodings, MsgClientCutText) and is meant for the one task
// that relays the record.
#ifndef VELTO_GLIMRA_SERVER_CLIENT_MESSAGES_H_
#define VELTO_GLIMRA_SERVER_CLIENT_MESSAGES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "glimra/common/interfaces.h"
#include "glimra/common/pixel_format.h"
#include "glimra/common/rfb_constants.h"
#include "glimra/common/stream.h"

namespace glimra {

// The longest ClientCutText text accepted from a viewer. A longer announced
// length ends the viewer's message loop before anything is allocated for it.
inline constexpr uint32_t kMaxClientCutTextLength = 16u << 20;

// A client message with a text form for log lines.
class PrintableClientMessage : public ClientMessage {
 public:
  virtual std::string String() const = 0;
};

class MsgSetPixelFormat : public PrintableClientMessage {
 public:
  base::Result<std::shared_ptr<ClientMessage>> Read(ByteReader& r) override;
  ClientMessageType Type() const override { return SetPixelFormatMsgType; }
  base::Status Write(ByteWriter& w) const override;
  std::string String() const override;

  ::glimra::PixelFormat PF;
};

class MsgSetEncodings : public PrintableClientMessage {
 public:
  base::Result<std::shared_ptr<ClientMessage>> Read(ByteReader& r) override;
  ClientMessageType Type() const override { return SetEncodingsMsgType; }
  // Raises EncNum to Encodings.size() first when it is smaller.
  base::Status Write(ByteWriter& w) const override;
  std::string String() const override;

  mutable uint16_t EncNum = 0;
  std::vector<EncodingType> Encodings;
};

class MsgFramebufferUpdateRequest : public PrintableClientMessage {
 public:
  base::Result<std::shared_ptr<ClientMessage>> Read(ByteReader& r) override;
  ClientMessageType Type() const override { return FramebufferUpdateRequestMsgType; }
  base::Status Write(ByteWriter& w) const override;
  std::string String() const override;

  uint8_t Inc = 0;
  uint16_t X = 0, Y = 0, Width = 0, Height = 0;
};

class MsgKeyEvent : public PrintableClientMessage {
 public:
  base::Result<std::shared_ptr<ClientMessage>> Read(ByteReader& r) override;
  ClientMessageType Type() const override { return KeyEventMsgType; }
  base::Status Write(ByteWriter& w) const override;
  std::string String() const override;

  uint8_t Down = 0;
  uint32_t Key = 0;
};

class MsgPointerEvent : public PrintableClientMessage {
 public:
  base::Result<std::shared_ptr<ClientMessage>> Read(ByteReader& r) override;
  ClientMessageType Type() const override { return PointerEventMsgType; }
  base::Status Write(ByteWriter& w) const override;
  std::string String() const override;

  uint8_t Mask = 0;
  uint16_t X = 0, Y = 0;
};

class MsgClientCutText : public PrintableClientMessage {
 public:
  // Fails, reading no text, when the length exceeds kMaxClientCutTextLength.
  base::Result<std::shared_ptr<ClientMessage>> Read(ByteReader& r) override;
  ClientMessageType Type() const override { return ClientCutTextMsgType; }
  // Raises Length to Text.size() first when it is smaller.
  base::Status Write(ByteWriter& w) const override;
  std::string String() const override;

  mutable uint32_t Length = 0;
  std::string Text;
};

// A viewer's request for a new desktop size and screen layout (enabled by
// the ExtendedDesktopSize pseudo-encoding). The screen count is one byte, so
// the layout is at most 255 screens of 16 bytes each.
class MsgSetDesktopSize : public PrintableClientMessage {
 public:
  base::Result<std::shared_ptr<ClientMessage>> Read(ByteReader& r) override;
  ClientMessageType Type() const override { return SetDesktopSizeMsgType; }
  base::Status Write(ByteWriter& w) const override;
  std::string String() const override;

  static constexpr size_t kScreenSize = 16;
  uint16_t Width = 0, Height = 0;
  // Screens.size() / kScreenSize screens (id, x, y, width, height, flags),
  // kept as they came.
  std::vector<uint8_t> Screens;
};

class MsgClientQemuExtendedKey : public PrintableClientMessage {
 public:
  base::Result<std::shared_ptr<ClientMessage>> Read(ByteReader& r) override;
  ClientMessageType Type() const override { return QEMUExtendedKeyEventMsgType; }
  base::Status Write(ByteWriter& w) const override;
  std::string String() const override;

  uint8_t SubType = 0;
  uint16_t IsDown = 0;
  uint32_t KeySym = 0;
  uint32_t KeyCode = 0;
};

// One prototype of each of the eight kinds, in type order (0, 2, 3, 4, 5, 6,
// 251, 255).
std::vector<std::shared_ptr<ClientMessage>> DefaultClientMessages();

// The record's text form for log lines; "<type N>" for kinds without one.
std::string ClientMessageString(const ClientMessage& m);

}  // namespace glimra

#endif  // VELTO_GLIMRA_SERVER_CLIENT_MESSAGES_H_
