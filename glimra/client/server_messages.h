// Readers of the five server-to-client messages. Read parses one message
// body (after the type byte) through the publishing reader and publishes the
// message's end; CopyTo reads a body from a plain source and writes every
// byte read to a sink (session playback).
//
// A reader object is used by one thread at a time.
#ifndef VELTO_GLIMRA_CLIENT_SERVER_MESSAGES_H_
#define VELTO_GLIMRA_CLIENT_SERVER_MESSAGES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "glimra/common/interfaces.h"
#include "glimra/common/rfb_read_helper.h"

namespace glimra {

class MsgFramebufferUpdate : public ServerMessage {
 public:
  base::Status CopyTo(ByteReader& r, ByteWriter& w, IClientConn& c) override;
  base::Result<std::shared_ptr<ServerMessage>> Read(IClientConn& c, RfbReadHelper& r) override;
  std::string String() const override;
  uint8_t Type() const override { return 0; }
  // The rectangles read: all that were announced, or those up to and
  // including a LastRect (servers announce 65535 and end early, so no
  // entries are made for rectangles that never come).
  std::vector<Rectangle> Rectangles;
  uint16_t Announced = 0;

 private:
  // The encodings the rectangles were read with, kept alive for them.
  EncodingList encodings_;
  std::shared_ptr<IEncoding> extended_desktop_size_;
  std::shared_ptr<IEncoding> desktop_name_;
};

class MsgSetColorMapEntries : public ServerMessage {
 public:
  base::Status CopyTo(ByteReader& r, ByteWriter& w, IClientConn& c) override;
  base::Result<std::shared_ptr<ServerMessage>> Read(IClientConn& c, RfbReadHelper& r) override;
  std::string String() const override;
  uint8_t Type() const override { return 1; }
  uint16_t FirstColor = 0;
  std::vector<Color> Colors;
};

class MsgBell : public ServerMessage {
 public:
  base::Status CopyTo(ByteReader& r, ByteWriter& w, IClientConn& c) override;
  base::Result<std::shared_ptr<ServerMessage>> Read(IClientConn& c, RfbReadHelper& r) override;
  std::string String() const override;
  uint8_t Type() const override { return 2; }
};

class MsgServerCutText : public ServerMessage {
 public:
  base::Status CopyTo(ByteReader& r, ByteWriter& w, IClientConn& c) override;
  base::Result<std::shared_ptr<ServerMessage>> Read(IClientConn& c, RfbReadHelper& r) override;
  std::string String() const override;
  uint8_t Type() const override { return 3; }
  std::string Text;
};

class MsgServerFence : public ServerMessage, public std::enable_shared_from_this<MsgServerFence> {
 public:
  // Copies nothing: recordings are played back without fences.
  base::Status CopyTo(ByteReader& r, ByteWriter& w, IClientConn& c) override;
  base::Result<std::shared_ptr<ServerMessage>> Read(IClientConn& c, RfbReadHelper& r) override;
  std::string String() const override;
  uint8_t Type() const override { return 248; }
};

// The readers of the reading loop's default table, keyed by Type().
std::vector<std::shared_ptr<ServerMessage>> DefaultServerMessages();

}  // namespace glimra

#endif  // VELTO_GLIMRA_CLIENT_SERVER_MESSAGES_H_
