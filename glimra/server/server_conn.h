// ServerConn: one viewer connection, from the end of the handshake through
// its message loop.
//
// Ownership: the connection shares ownership of its stream `c`; it is itself
// held by a shared pointer (attachNewServerConn keeps one for the loop; the
// new-connection hook may keep more, e.g. for the target side's relay), so
// writes after the viewer has gone fail on a closed stream instead of
// touching freed memory.
//
// Threads: the viewer's task runs the handshake, the hook, the message loop
// and every listener the loop calls; it alone reads the stream. Any other
// task may call Write (one at a time, which the target side's single reading
// task guarantees), Close and the field accessors (guarded by fields_mu_).
// The listener list may gain consumers from any task (MultiListener locks).
#ifndef VELTO_GLIMRA_SERVER_SERVER_CONN_H_
#define VELTO_GLIMRA_SERVER_SERVER_CONN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "glimra/common/interfaces.h"
#include "glimra/common/segment.h"
#include "glimra/common/stream.h"
#include "glimra/server/server_config.h"
#include "lib/base/mutex.h"

namespace glimra {

// Bytes of a ProtocolVersion message.
inline constexpr size_t ProtoVersionLength = 12;
inline constexpr char kProtoVersion38[] = "RFB 003.008\n";
inline constexpr char kProtoVersion33[] = "RFB 003.003\n";
// The session identifier of every viewer when sessions are not in use.
inline constexpr char kDummySession[] = "dummySession";

class ServerConn : public IServerConn, public Stream {
 public:
  ServerConn(std::shared_ptr<Stream> c, const ServerConfig* cfg);

  // The underlying stream: the target side writes relayed bytes here.
  Stream& Conn() { return *c_; }
  // True once any write to the viewer has failed, by whichever task: the
  // viewer is gone (the proxy tells a viewer's end from the target's so).
  bool WriteFailed() const { return write_failed_->load(); }
  const ServerConfig& Config() const { return *cfg_; }

  // Field accessors. They lock, since the proxy's hook and the message
  // loop replace fields while other tasks may read them.
  ::glimra::PixelFormat CurrentPixelFormat() const override;
  void SetPixelFormat(const ::glimra::PixelFormat& pf) override;
  std::string DesktopName() const override;
  void SetDesktopName(std::string name) override;
  EncodingList Encodings() const override;
  // Appends, in the order given, each type that the configuration's
  // encodings support; the list keeps what it already held.
  void SetEncodings(const std::vector<EncodingType>& encs) override;
  uint16_t Width() const override;
  void SetWidth(uint16_t w) override;
  uint16_t Height() const override;
  void SetHeight(uint16_t h) override;
  std::string Protocol() const override;
  void SetProtoVersion(std::string version) override;
  void SetColorMap(const ::glimra::ColorMap& cm) override;
  // The minor version the viewer announced (major 3). Protocol() folds 3.3
  // to 3.7 into one recorded form, but the security exchange differs
  // between 3.3, 3.7 and 3.8, so that step reads the real number here.
  // Starts at 8: a connection that skipped the version step speaks 3.8.
  unsigned ViewerMinor() const;
  void SetViewerMinor(unsigned minor);
  // The viewer's ClientInit: true when it lets other viewers share the
  // desktop. Known from the ClientInit step on.
  bool Shared() const;
  void SetShared(bool shared);

  // Reads through a buffer (the loop reads a few bytes at a time); viewer's
  // task only.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Write(std::span<const uint8_t> data) override;
  base::Status Close() override;

  // The message loop: reads client messages until the stream fails, an
  // unsupported type arrives, a message cannot be parsed or a listener
  // fails; passes each parsed message on to Listeners, and one
  // SegmentConnectionClosed segment however it ends.
  base::Status handle();

  // Segment consumers, called in order on the viewer's task.
  std::shared_ptr<MultiListener> Listeners = std::make_shared<MultiListener>();
  std::string SessionId;

 private:
  // Shared with the stream wrapper that sets it.
  std::shared_ptr<std::atomic<bool>> write_failed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Stream> c_;
  BufferedReader reader_;
  const ServerConfig* cfg_;
  mutable base::Mutex fields_mu_;
  std::string protocol_ GUARDED_BY(fields_mu_);
  unsigned viewer_minor_ GUARDED_BY(fields_mu_) = 8;
  bool shared_ GUARDED_BY(fields_mu_) = false;
  std::shared_ptr<::glimra::ColorMap> color_map_ GUARDED_BY(fields_mu_);
  std::string desktop_name_ GUARDED_BY(fields_mu_);
  EncodingList encodings_ GUARDED_BY(fields_mu_);
  uint16_t fb_height_ GUARDED_BY(fields_mu_) = 0;
  uint16_t fb_width_ GUARDED_BY(fields_mu_) = 0;
  ::glimra::PixelFormat pixel_format_ GUARDED_BY(fields_mu_);
};

// A connection over `c` with the configuration's starting values; fails with
// "ClientMessage 0" when the configuration lists no client messages.
base::Result<std::shared_ptr<ServerConn>> NewServerConn(std::shared_ptr<Stream> c,
                                                        const ServerConfig* cfg);

// Runs one viewer from handshake to the end of its message loop. A failed
// handshake step (or hook) closes the stream and returns that step's error;
// a step after the hook that fails also passes SegmentConnectionClosed to
// the listeners the hook added, as the loop's end does. The end of the loop
// returns no error.
base::Status attachNewServerConn(std::shared_ptr<Stream> c, const ServerConfig* cfg,
                                 const std::string& sessionId);

// Minor versions from which a viewer expects the security forms of 3.7 (a
// list of types to choose from) and of 3.8 (a SecurityResult after every
// type, with a reason on failure). Below 7 a viewer speaks the 3.3 form: the
// server picks the type and sends it as a 32-bit number.
inline constexpr unsigned kMinorSecurityList = 7;
inline constexpr unsigned kMinorSecurityResultAlways = 8;

// The handshake steps, in the order attachNewServerConn runs them (the
// configuration's hook comes between ClientInit and ServerInit, so that it
// knows the viewer's shared flag before it contacts the target).
base::Status ServerVersionHandler(const ServerConfig& cfg, const std::shared_ptr<ServerConn>& c);
base::Status ServerSecurityHandler(const ServerConfig& cfg, const std::shared_ptr<ServerConn>& c);
base::Status ServerClientInitHandler(const ServerConfig& cfg, const std::shared_ptr<ServerConn>& c);
base::Status ServerServerInitHandler(const ServerConfig& cfg, const std::shared_ptr<ServerConn>& c);

struct ProtoVersion {
  unsigned major = 0;
  unsigned minor = 0;
};
// Parses "RFB %d.%d\n" from the 12 bytes of a ProtocolVersion message.
base::Result<ProtoVersion> ParseProtoVersion(std::span<const uint8_t> pv);

// Writes `value` big-endian at `pos` when pos + 4 fits in `buf`; else nothing.
void SetUint32(std::span<uint8_t> buf, size_t pos, uint32_t value);

}  // namespace glimra

#endif  // VELTO_GLIMRA_SERVER_SERVER_CONN_H_
