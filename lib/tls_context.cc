#include "lib/tls_context.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace lib {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

base::Status FileError(std::string_view setting, std::string_view what, const std::string& path) {
  return base::Status::Error(
      fmt::format("{}: {} {}: {}", setting, what, path, TlsErrorText("unreadable")));
}

// True when exactly one authority in `store` bears the name of `crl`'s
// issuer, may sign revocation lists, and signed this one. A handshake then
// knows the list's signer from the name alone.
bool SignedByTheOneAuthorityOfItsName(X509_STORE* store, X509_CRL* crl) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  X509* named = nullptr;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (ca == nullptr || X509_NAME_cmp(X509_get_subject_name(ca), X509_CRL_get_issuer(crl)) != 0) {
      continue;
    }
    if (named != nullptr) return false;
    named = ca;
  }
  if (named == nullptr) return false;
  const bool may_sign_crls = (X509_get_extension_flags(named) & EXFLAG_KUSAGE) == 0 ||
                             (X509_get_key_usage(named) & KU_CRL_SIGN) != 0;
  EVP_PKEY* key = X509_get0_pubkey(named);
  const bool signed_by_it = may_sign_crls && key != nullptr && X509_CRL_verify(crl, key) == 1;
  ERR_clear_error();
  return signed_by_it;
}

bool HasCriticalExtension(X509_CRL* crl) {
  for (int i = 0; i < X509_CRL_get_ext_count(crl); ++i) {
    if (X509_EXTENSION_get_critical(X509_CRL_get_ext(crl, i))) return true;
  }
  return false;
}

// The peer's certificate against the revocation lists of its issuer, once
// the rest of the chain has verified. The lists' signatures were checked
// when they were loaded, so a handshake does not verify them again (that
// would be one more signature check per handshake); their validity times
// are checked here, each time.
int CheckRevocation(int ok, X509_STORE_CTX* x) {
  if (ok != 1 || X509_STORE_CTX_get_error_depth(x) != 0) return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(x);
  // Signed by an authority of the store, the leaf's issuer is the one
  // authority of its name, whose lists were verified at load. A chain
  // through an intermediate has each list checked against it here.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(x);
  X509* issuer = sk_X509_num(chain) > 2 ? sk_X509_value(chain, 1) : nullptr;
  STACK_OF(X509_CRL)* crls = X509_STORE_CTX_get1_crls(x, X509_get_issuer_name(cert));
  int err = X509_V_ERR_UNABLE_TO_GET_CRL;
  bool valid_one = false;
  for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
    X509_CRL* crl = sk_X509_CRL_value(crls, i);
    if (issuer != nullptr && X509_CRL_verify(crl, X509_get0_pubkey(issuer)) != 1) {
      ERR_clear_error();
      if (!valid_one) err = X509_V_ERR_CRL_SIGNATURE_FAILURE;
      continue;
    }
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
    if (X509_cmp_time(X509_CRL_get0_lastUpdate(crl), nullptr) >= 0) {
      if (!valid_one) err = X509_V_ERR_CRL_NOT_YET_VALID;
      continue;
    }
    if (next != nullptr && X509_cmp_time(next, nullptr) <= 0) {
      if (!valid_one) err = X509_V_ERR_CRL_HAS_EXPIRED;
      continue;
    }
    // Revoked in any current list is revoked.
    X509_REVOKED* revoked = nullptr;
    if (X509_CRL_get0_by_cert(crl, &revoked, cert) == 1) {
      err = X509_V_ERR_CERT_REVOKED;
      break;
    }
    valid_one = true;
    err = X509_V_OK;
  }
  sk_X509_CRL_pop_free(crls, X509_CRL_free);
  if (err == X509_V_OK) return 1;
  X509_STORE_CTX_set_error(x, err);
  return 0;
}

// Adds every revocation list in the PEM file to the store; the peer's
// certificate is then checked against them (the authority signs leaves
// directly). Plain lists signed by the one authority of the store with
// their issuer's name are checked by CheckRevocation (`*own_check`); a list
// with critical extensions, or one whose signer is not known so, is left to
// OpenSSL's own check, which refuses what it cannot use at each handshake,
// as it always did.
base::Status LoadCrl(SSL_CTX* ctx, const std::string& path, bool* own_check) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return FileError(kTlsCrlSetting, "cannot open revocation list", path);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  bool plain = true;
  while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) {
    plain = plain && !HasCriticalExtension(crl) && SignedByTheOneAuthorityOfItsName(store, crl);
    int ok = X509_STORE_add_crl(store, crl);
    X509_CRL_free(crl);
    if (ok != 1) return FileError(kTlsCrlSetting, "cannot use revocation list", path);
    ++count;
  }
  ERR_clear_error();  // the loop ends on "no start line"
  if (count == 0) {
    return base::Status::Error(fmt::format("{}: no revocation list in {}", kTlsCrlSetting, path));
  }
  *own_check = plain;
  if (!plain) X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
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
  bool own_crl_check = false;
  if (!files.crl.empty()) {
    if (base::Status st = LoadCrl(ctx, files.crl, &own_crl_check); !st.ok()) return st;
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
  SSL_CTX_set_verify(ctx, verify, own_crl_check ? CheckRevocation : nullptr);
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

}  // namespace lib
