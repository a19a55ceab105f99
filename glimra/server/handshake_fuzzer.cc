// Fuzzes a whole viewer connection: the handshake (security None, or VNC
// authentication when the first byte is odd) and then the message loop,
// all on bytes from memory.
#include <cstdint>
#include <memory>
#include <span>

#include "glimra/common/stream.h"
#include "glimra/logger/logger.h"
#include "glimra/server/client_messages.h"
#include "glimra/server/security.h"
#include "glimra/server/server_conn.h"

namespace {

using namespace glimra;

// Reads the fuzzer's bytes; everything written is dropped.
class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::span<const uint8_t> in) : in_(in) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return in_.Read(buf); }
  base::Status Write(std::span<const uint8_t>) override { return base::Status::Ok(); }
  base::Status Close() override { return base::Status::Ok(); }

 private:
  SpanReader in_;
};

ServerConfig MakeConfig(std::shared_ptr<SecurityHandler> security) {
  ServerConfig cfg;
  cfg.SecurityHandlers = {std::move(security)};
  cfg.PixelFormat = NewPixelFormat(32);
  cfg.ClientMessages = DefaultClientMessages();
  cfg.DesktopName = "workDesk";
  cfg.Width = 1024;
  cfg.Height = 768;
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  glimra::logger::SetLogLevel("fatal");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ServerConfig none = MakeConfig(std::make_shared<ServerAuthNone>());
  static const ServerConfig vnc = MakeConfig(std::make_shared<ServerAuthVNC>("secret"));
  if (size == 0) return 0;
  const ServerConfig& cfg = (data[0] & 1) ? vnc : none;
  auto s = std::make_shared<MemoryStream>(std::span<const uint8_t>(data + 1, size - 1));
  attachNewServerConn(s, &cfg, "fuzz").IgnoreError();  // any end will do; a crash will not
  return 0;
}
