// The interfaces that message readers, encodings and connections implement
// on both sides of the proxy. Implementations state their own thread rules.
#ifndef VELTO_GLIMRA_COMMON_INTERFACES_H_
#define VELTO_GLIMRA_COMMON_INTERFACES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "glimra/common/pixel_format.h"
#include "glimra/common/rfb_constants.h"
#include "glimra/common/rfb_types.h"
#include "glimra/common/stream.h"
#include "lib/base/status.h"

namespace glimra {

class RfbReadHelper;

// Reads one rectangle payload and keeps what it needs to write it again.
class IEncoding {
 public:
  virtual ~IEncoding() = default;
  // Reads exactly the payload of `rect` from `r`; returns the object that
  // holds it: a new one, owned by the pointer, for Raw when it keeps the
  // payload; otherwise this object, not owned by the pointer (no reference
  // counting per rectangle), which whoever registered it keeps alive.
  virtual base::Result<std::shared_ptr<IEncoding>> Read(const PixelFormat& pf,
                                                        const Rectangle& rect,
                                                        RfbReadHelper& r) = 0;
  // For a reader that keeps no payloads, whose Read then keeps nothing: the
  // length of the payload of `rect` when it lies wholly at the start of
  // `buffered` and Read would do nothing but take it (no field to keep, no
  // line to log); 0 when it must be read with Read.
  virtual size_t MeasureBuffered(const PixelFormat& /*pf*/, const Rectangle& /*rect*/,
                                 std::span<const uint8_t> /*buffered*/) const {
    return 0;
  }
  virtual EncodingType Type() const = 0;
  // Writes the kept payload; returns the count of bytes written.
  virtual base::Result<size_t> WriteTo(ByteWriter& w) = 0;
};

using EncodingList = std::vector<std::shared_ptr<IEncoding>>;

// `e` as a pointer that owns nothing, the form in which Read hands out a
// registered object.
inline std::shared_ptr<IEncoding> Unowned(IEncoding* e) {
  return std::shared_ptr<IEncoding>(std::shared_ptr<IEncoding>(), e);
}

// What message and encoding readers need of the target connection. Both
// are returned as copies: another thread may replace them at any time.
class IClientConn {
 public:
  virtual ~IClientConn() = default;
  virtual PixelFormat CurrentPixelFormat() const = 0;
  virtual EncodingList Encodings() const = 0;
  // Called by the reading loop on its thread once a message's type byte has
  // been read, before the rest of the message: a format change waiting for
  // its place in the stream takes effect here.
  virtual void MessageStarts() {}
};

// A server-to-client message reader. Read starts after the type byte.
class ServerMessage {
 public:
  virtual ~ServerMessage() = default;
  // Reads one body from `r`, writing every byte read to `w`.
  virtual base::Status CopyTo(ByteReader& r, ByteWriter& w, IClientConn& c) = 0;
  virtual base::Result<std::shared_ptr<ServerMessage>> Read(IClientConn& c, RfbReadHelper& r) = 0;
  virtual std::string String() const = 0;
  virtual uint8_t Type() const = 0;
};

// A client-to-server message. Read starts after the type byte; Write writes
// the whole message, type byte included.
class ClientMessage {
 public:
  virtual ~ClientMessage() = default;
  virtual base::Result<std::shared_ptr<ClientMessage>> Read(ByteReader& r) = 0;
  virtual ClientMessageType Type() const = 0;
  virtual base::Status Write(ByteWriter& w) const = 0;
};

// The pixel format a SetPixelFormat message asks for, every field as sent,
// read back from its wire form (type, 3 padding bytes, the 16-byte format)
// so that consumers need not know the viewer side's message classes;
// nullopt for any other message.
std::optional<PixelFormat> RequestedPixelFormat(const ClientMessage& m);

// The viewer-side connection.
class IServerConn {
 public:
  virtual ~IServerConn() = default;
  virtual PixelFormat CurrentPixelFormat() const = 0;
  virtual std::string DesktopName() const = 0;
  virtual EncodingList Encodings() const = 0;
  virtual uint16_t Height() const = 0;
  virtual std::string Protocol() const = 0;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual void SetColorMap(const ColorMap& cm) = 0;
  virtual void SetDesktopName(std::string name) = 0;
  virtual void SetEncodings(const std::vector<EncodingType>& encs) = 0;
  virtual void SetHeight(uint16_t h) = 0;
  virtual void SetPixelFormat(const PixelFormat& pf) = 0;
  virtual void SetProtoVersion(std::string version) = 0;
  virtual void SetWidth(uint16_t w) = 0;
  virtual uint16_t Width() const = 0;
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_COMMON_INTERFACES_H_
