// TLS for the line transport: the mode a listener runs in, the files a side
// is configured with, and TlsContext, one immutable OpenSSL context built
// from them (TLS 1.3 only, certificates on both sides).
//
// Ownership: a TlsContext owns its SSL_CTX; connections hold a shared_ptr to
// it, so a context lives as long as its last connection. Thread-safety: a
// context is not changed after it is built and may be used by any number of
// connections on any threads at once.
#ifndef VELTO_LIB_TLS_CONTEXT_H_
#define VELTO_LIB_TLS_CONTEXT_H_

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/status.h"

struct ssl_ctx_st;

namespace lib {

// How a listener treats its connections. kAllow tells a TLS client hello
// from a plaintext line by the first byte; kRequire closes plaintext
// connections before any of their lines is handed on.
enum class TlsMode { kOff, kAllow, kRequire };

// "off", "allow" or "require" (empty is "off").
base::Result<TlsMode> ParseTlsMode(std::string_view text);

// PEM files. `cert` may hold the chain (leaf first); `crl` is optional; the
// authority in `ca` verifies the peer's certificate.
struct TlsFiles {
  std::string cert;
  std::string key;
  std::string ca;
  std::string crl;
};

// The names of the settings the files come from; errors of Load name them.
inline constexpr std::string_view kTlsCertSetting = "VeltoTLSCert";
inline constexpr std::string_view kTlsKeySetting = "VeltoTLSKey";
inline constexpr std::string_view kTlsCaSetting = "VeltoTLSCA";
inline constexpr std::string_view kTlsCrlSetting = "VeltoTLSCRL";

class TlsContext {
 public:
  enum class Side { kServer, kClient };

  // Reads the files and checks that key and certificate belong together.
  // A server asks every client for a certificate and refuses connections
  // without one. Errors start with the setting whose file is at fault.
  static base::Result<std::shared_ptr<TlsContext>> Load(Side side, const TlsFiles& files);

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  Side side() const { return side_; }
  ssl_ctx_st* ctx() const { return ctx_; }

 private:
  TlsContext(Side side, ssl_ctx_st* ctx) : side_(side), ctx_(ctx) {}

  Side side_;
  ssl_ctx_st* ctx_;
};

// The text of OpenSSL's error queue (emptied), or `fallback` when it is empty.
std::string TlsErrorText(std::string_view fallback);

}  // namespace lib

#endif  // VELTO_LIB_TLS_CONTEXT_H_
