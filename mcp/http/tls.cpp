#include "mcp/http/tls.h"

#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "crlcheck/checker.h"
#include "internal/base/text.h"
#include "internal/ossl/x509.h"
#include "mcp/http/peer.h"
#include "mcp/http/reload.h"

namespace mcphttp {

namespace {

base::Error pairError(std::string why) {
  if (why.empty()) why = "unknown OpenSSL error";
  return base::Error::New(std::move(why));
}

ossl::BIOPtr memBIO(std::string_view pem) {
  return ossl::BIOPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// The certificate of each handshake comes from the reloader, which looks at
// the files again at most once a second.
int selectCertificate(SSL* ssl, void* arg) {
  ossl::ClearErrorOnReturn clear;
  const auto* s = static_cast<const TLSSettings*>(arg);
  std::shared_ptr<const KeyPair> pair = s->certs->Get();
  if (pair == s->contextPair) return 1;
  return SSL_use_cert_and_key(ssl, pair->leaf.get(), pair->key.get(), pair->chain.get(), 1) == 1 ? 1 : 0;
}

// A context's settings, and why a handshake's client certificate was
// refused, kept on OpenSSL's own objects for the connection to find when
// its handshake has failed.
int settingsIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void freeReason(void*, void* reason, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(reason);
}

int reasonIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeReason);
  return index;
}

void setReason(X509_STORE_CTX* store, std::string why) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return;
  if (auto* kept = static_cast<std::string*>(SSL_get_ex_data(ssl, reasonIndex()))) {
    *kept = std::move(why);
    return;
  }
  auto fresh = std::make_unique<std::string>(std::move(why));
  if (SSL_set_ex_data(ssl, reasonIndex(), fresh.get()) == 1) fresh.release();  // the SSL owns it now
}

// The revocation verdict kept on a connection (ConnectionRevocation).
struct KeptVerdict {
  std::mutex mu;
  crlcheck::Verdict verdict;
};

void freeVerdict(void*, void* kept, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<KeptVerdict*>(kept);
}

int verdictIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeVerdict);
  return index;
}

// Kept by the handshake that made it; a request replaces it in place.
void keepVerdict(SSL* ssl, crlcheck::Verdict v) {
  if (auto* kept = static_cast<KeptVerdict*>(SSL_get_ex_data(ssl, verdictIndex()))) {
    std::lock_guard lock(kept->mu);
    kept->verdict = std::move(v);
    return;
  }
  auto fresh = std::make_unique<KeptVerdict>();
  fresh->verdict = std::move(v);
  if (SSL_set_ex_data(ssl, verdictIndex(), fresh.get()) == 1) fresh.release();  // the SSL owns it now
}

// A client certificate as the log names it: its common name (quoted, so
// a name cannot break the line) and its serial.
std::string certName(X509* cert) {
  if (cert == nullptr) return "the client certificate";
  return fmt::format("client certificate {} (serial {})",
                     base::QuoteN(ossl::NameValue(X509_get_subject_name(cert), NID_commonName), 80),
                     ossl::Decimal(X509_get0_serialNumber(cert)));
}

// Why a chain did not verify, naming the certificate at fault when it is
// not the client's own.
std::string verifyWhy(X509_STORE_CTX* store) {
  int err = X509_STORE_CTX_get_error(store);
  if (err == X509_V_ERR_CERT_CHAIN_TOO_LONG) {
    return fmt::format("its chain holds more than {} certificates above it, more than a fleet needs",
                       kMaxChainAbove);
  }
  std::string why = X509_verify_cert_error_string(err);
  int depth = X509_STORE_CTX_get_error_depth(store);
  X509* at = X509_STORE_CTX_get_current_cert(store);
  if (depth > 0 && at != nullptr) {
    why += fmt::format(" (at {}, {} above it)",
                       base::QuoteN(ossl::NameValue(X509_get_subject_name(at), NID_commonName), 80), depth);
  }
  return why;
}

// Verifies a presented client chain, then lets the settings' own check
// judge the verified chain; its refusal fails the handshake like a chain
// that does not verify. Either way the reason stays with the connection.
int verifyClientChain(X509_STORE_CTX* store, void* arg) {
  ossl::ClearErrorOnReturn clear;
  const auto* s = static_cast<const TLSSettings*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (X509_verify_cert(store) != 1) {
    setReason(store, fmt::format("{}: {}", certName(leaf), verifyWhy(store)));
    return 0;
  }
  if (s->revocation) {
    crlcheck::Verdict v = s->revocation->Judge(X509_STORE_CTX_get0_chain(store));
    if (const base::Error& err = v.err) {
      const crlcheck::Refusal* refusal = err.As<crlcheck::Refusal>();
      setReason(store, fmt::format("{}: {}", certName(leaf), refusal ? refusal->Why : err.Text()));
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
    // The connection's requests read this verdict instead of judging the
    // certificate again, until the lists it was judged by change.
    if (auto* ssl =
            static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx())))
      keepVerdict(ssl, std::move(v));
  }
  return 1;
}

// The names of the store's certificates, sent in the certificate request so
// that a client picks a certificate they issued.
ossl::X509NameStackPtr caNames(X509_STORE* store) {
  ossl::ClearErrorOnReturn clear;
  ossl::X509NameStackPtr names(sk_X509_NAME_new_null());
  if (!names) return names;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    if (cert == nullptr) continue;
    ossl::X509NamePtr name(X509_NAME_dup(X509_get_subject_name(cert)));
    if (name && sk_X509_NAME_push(names.get(), name.get()) != 0) name.release();  // the stack owns it now
  }
  return names;
}

}  // namespace

base::Result<KeyPair> ParseKeyPair(std::string_view certPEM, std::string_view keyPEM) {
  ossl::ClearErrorOnReturn clear;
  KeyPair pair;
  auto certs = memBIO(certPEM);
  if (!certs) return pairError(ossl::TakeError());
  pair.leaf.reset(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
  if (!pair.leaf) return pairError("the certificate file holds no PEM certificate");
  pair.chain.reset(sk_X509_new_null());
  if (!pair.chain) return pairError(ossl::TakeError());
  while (ossl::X509Ptr next{PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)}) {
    if (sk_X509_push(pair.chain.get(), next.get()) == 0) return pairError(ossl::TakeError());
    next.release();  // the stack owns it now
  }
  ERR_clear_error();  // the end of the file reads as an error
  auto keys = memBIO(keyPEM);
  if (!keys) return pairError(ossl::TakeError());
  pair.key.reset(PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr));
  if (!pair.key) {
    std::string why = ossl::TakeError();
    return pairError("the key file holds no usable PEM private key" + (why.empty() ? "" : " (" + why + ")"));
  }
  if (X509_check_private_key(pair.leaf.get(), pair.key.get()) != 1) {
    return pairError("private key does not match public key");
  }
  return pair;
}

base::Error ConfigureTLS(SSL_CTX* ctx, const TLSSettings* s) {
  ossl::ClearErrorOnReturn clear;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1 ||
      SSL_CTX_set_ex_data(ctx, settingsIndex(), const_cast<TLSSettings*>(s)) != 1) {
    return base::Fail("mcp: tls settings: {}", ossl::TakeError());
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle connection holds no record buffers (about 34 KiB each way).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // No session is resumed, and none is offered for resuming: each network
  // thread has a context of its own, whose ticket keys no other knows, and
  // a resumed session would skip the verification and revocation check of
  // a client's chain and carry no verified chain to name the caller by.
  // Every connection shows its certificate afresh, and no handshake pays
  // for tickets nobody can use.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  if (s->certs) {
    auto* settings = const_cast<TLSSettings*>(s);
    std::shared_ptr<const KeyPair> pair = s->certs->Get();
    if (SSL_CTX_use_cert_and_key(ctx, pair->leaf.get(), pair->key.get(), pair->chain.get(), 1) == 1) {
      settings->contextPair = std::move(pair);
    }
    SSL_CTX_set_cert_cb(ctx, selectCertificate, settings);
  }
  if (!s->clientCAs) return {};
  SSL_CTX_set1_cert_store(ctx, s->clientCAs.get());
  ossl::X509NameStackPtr names = caNames(s->clientCAs.get());
  if (names) SSL_CTX_set_client_CA_list(ctx, names.release());
  // Every certificate of an authority file is an anchor, an intermediate
  // that the fleet's own root signed included: the file names whom to trust.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  // The depth counts the certificates between the client's and its anchor.
  SSL_CTX_set_verify_depth(ctx, kMaxChainAbove - 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyClientChain, const_cast<TLSSettings*>(s));
  return {};
}

void NoteFailedHandshake(const SSL* ssl, std::string_view remote, unsigned long sslError) {
  if (ssl == nullptr) return;
  const auto* s = static_cast<const TLSSettings*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), settingsIndex()));
  if (s == nullptr || !s->refusals) return;
  if (const auto* why = static_cast<const std::string*>(SSL_get_ex_data(ssl, reasonIndex()))) {
    s->refusals->Note(remote, *why, false);
    return;
  }
  if (sslError == 0 || ERR_GET_LIB(sslError) != ERR_LIB_SSL) return;
  const char* text = ERR_reason_error_string(sslError);
  std::string why = text != nullptr ? text : fmt::format("OpenSSL error {:#x}", sslError);
  // The reasons past the offset are the alerts a client sent.
  s->refusals->Note(remote, why, ERR_GET_REASON(sslError) >= SSL_AD_REASON_OFFSET);
}

base::Error ConnectionRevocation(const SSL* ssl, const crlcheck::Checker& checker) {
  STACK_OF(X509)* chain = VerifiedChain(ssl);
  if (chain == nullptr) return {};
  auto* kept = static_cast<KeptVerdict*>(SSL_get_ex_data(ssl, verdictIndex()));
  // Every handshake the checker judged keeps its verdict; one it did not
  // judge has nothing to keep a new one in.
  if (kept == nullptr) return checker.Judge(chain).err;
  std::lock_guard lock(kept->mu);
  if (!checker.Holds(kept->verdict)) kept->verdict = checker.Judge(chain);
  return kept->verdict.err;
}

}  // namespace mcphttp
