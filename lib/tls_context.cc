#include "lib/tls_context.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace lib {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

base::Status FileError(std::string_view setting, std::string_view what, const std::string& path) {
  return base::Status::Error(
      fmt::format("{}: {} {}: {}", setting, what, path, TlsErrorText("unreadable")));
}

// Adds every revocation list in the PEM file to the store and turns on the
// check for the leaf certificate (the authority signs leaves directly).
base::Status LoadCrl(SSL_CTX* ctx, const std::string& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return FileError(kTlsCrlSetting, "cannot open revocation list", path);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) {
    int ok = X509_STORE_add_crl(store, crl);
    X509_CRL_free(crl);
    if (ok != 1) return FileError(kTlsCrlSetting, "cannot use revocation list", path);
    ++count;
  }
  ERR_clear_error();  // the loop ends on "no start line"
  if (count == 0) {
    return base::Status::Error(fmt::format("{}: no revocation list in {}", kTlsCrlSetting, path));
  }
  X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  return base::Status::Ok();
}

}  // namespace

base::Result<TlsMode> ParseTlsMode(std::string_view text) {
  if (text.empty() || text == "off") return TlsMode::kOff;
  if (text == "allow") return TlsMode::kAllow;
  if (text == "require") return TlsMode::kRequire;
  return base::Status::Error(
      fmt::format("VeltoTLS: unknown value \"{}\" (off, allow or require)", text));
}

std::string TlsErrorText(std::string_view fallback) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

base::Result<std::shared_ptr<TlsContext>> TlsContext::Load(Side side, const TlsFiles& files) {
  for (auto [setting, path] :
       {std::pair{kTlsCertSetting, &files.cert}, std::pair{kTlsKeySetting, &files.key},
        std::pair{kTlsCaSetting, &files.ca}}) {
    if (path->empty()) return base::Status::Error(fmt::format("{}: not set", setting));
  }
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(side == Side::kServer ? TLS_server_method() : TLS_client_method());
  if (raw == nullptr) return base::Status::Error(TlsErrorText("SSL_CTX_new failed"));
  std::shared_ptr<TlsContext> context(new TlsContext(side, raw));
  SSL_CTX* ctx = context->ctx();

  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // Idle links dominate a fleet: buffers are given back between records.
  // Agents reconnect with a full handshake, so no session is kept or
  // offered, and a connection cut without close_notify reads as its end.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  // A record's header and body come in one read, and a burst of lines in a
  // few; the buffer still goes back once it is drained.
  SSL_CTX_set_read_ahead(ctx, 1);

  if (SSL_CTX_use_certificate_chain_file(ctx, files.cert.c_str()) != 1) {
    return FileError(kTlsCertSetting, "cannot read certificate", files.cert);
  }
  std::unique_ptr<BIO, BioFree> key_file(BIO_new_file(files.key.c_str(), "r"));
  EVP_PKEY* key =
      key_file ? PEM_read_bio_PrivateKey(key_file.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) return FileError(kTlsKeySetting, "cannot read key", files.key);
  int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return base::Status::Error(fmt::format("{}: key {} does not belong to the certificate {}",
                                           kTlsKeySetting, files.key, files.cert));
  }
  if (SSL_CTX_load_verify_locations(ctx, files.ca.c_str(), nullptr) != 1) {
    return FileError(kTlsCaSetting, "cannot read authority", files.ca);
  }
  if (!files.crl.empty()) {
    if (base::Status st = LoadCrl(ctx, files.crl); !st.ok()) return st;
  }
  // The chain this side presents is settled once, here. Left to each
  // handshake, OpenSSL would build and verify it again every time and send
  // the authority's own certificate along, which the peer must then parse
  // although it has it already. The authority is left out; when our own
  // certificate does not verify against the store (the node's authority is
  // the server's), the certificates of the file are sent as they are.
  if (SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_NO_ROOT |
                                        SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR |
                                        SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR) <= 0) {
    return FileError(kTlsCertSetting, "cannot build the chain of", files.cert);
  }
  int verify = SSL_VERIFY_PEER;
  if (side == Side::kServer) verify |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(ctx, verify, nullptr);
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

}  // namespace lib
