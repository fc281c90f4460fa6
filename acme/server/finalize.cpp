// Finalization and the certificate download: the account's certificate
// request is held against the order's names and signed by the issuer at
// once, and the issued chain is handed out as PEM to the order's owner.
#include <set>

#include <arpa/inet.h>
#include <boost/asio/post.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "acme/jose/base64url.h"
#include "acme/server/server.h"
#include "acme/server/tasks.h"
#include "internal/base/text.h"
#include "internal/jsonio/decode.h"

namespace acmeserver {

namespace {

// The body of a finalize request: csr is the DER of a PKCS#10 request in base64url text, which
// finalize decodes and parses itself.
struct finalizePayload {
  std::string csr;
  static constexpr auto json_fields() { return std::tuple{jsonio::F("csr", &finalizePayload::csr)}; }
};

// The length comes from the ASN.1 value, not from a terminator, so a zero byte inside a name stays
// in the copy and cannot make a longer name look like a shorter one.
std::string asString(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The address of an IP alternative name in canonical text; "" for a length
// that is no address.
std::string addressText(const ASN1_OCTET_STRING* ip) {
  char out[INET6_ADDRSTRLEN] = {};
  const unsigned char* b = ASN1_STRING_get0_data(ip);
  int len = ASN1_STRING_length(ip);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (len == 16 && std::equal(kMapped, kMapped + 12, b)) {
    b += 12;
    len = 4;
  }
  if (len == 4) return ::inet_ntop(AF_INET, b, out, sizeof out);
  if (len == 16) return ::inet_ntop(AF_INET6, b, out, sizeof out);
  return "";
}

// The request's common name, in lower case (the last one when it has
// several); "" when it has none.
std::string commonName(X509_REQ* req) {
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  // The search starts after the index it is given, so -1 begins at the first entry; passing the
  // last hit back moves it on until a negative result ends the loop.
  int at = -1, last = -1;
  while ((at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0) last = at;
  if (last < 0) return "";
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
  if (n < 0) return "";
  // ASN1_STRING_to_UTF8 allocates the buffer it hands back, so owned frees it once the text has
  // been copied.
  ossl::BytesPtr owned(utf8);
  return base::LowerASCII(std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n)));
}

// The request's DNS names in lower case and its addresses in canonical
// text, as one set.
std::set<std::string> requestNames(X509_REQ* req) {
  std::set<std::string> names;
  ossl::X509ExtensionStackPtr exts(X509_REQ_get_extensions(req));
  if (!exts) return names;
  ossl::GeneralNamesPtr sans(
      static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (!sans) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    // Lower case and the set together fold repeats: DNS:a.lan and DNS:A.LAN leave one entry, and
    // csrNamesMatch counts one name.
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans.get(), i);
    if (g->type == GEN_DNS) names.insert(base::LowerASCII(asString(g->d.dNSName)));
    if (g->type == GEN_IPADD) {
      if (std::string ip = addressText(g->d.iPAddress); !ip.empty()) names.insert(ip);
    }
  }
  return names;
}

std::string pemOf(X509* c) {
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), c) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into memory the BIO owns, so the text is copied out before bio is freed on return.
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

// Gives nullopt when the request and the order name the same set. It expects orderNames to be
// distinct, in lower case and with addresses in canonical text, because the request's side is
// brought to that form and the order's is compared as it stands.
std::optional<problem> csrNamesMatch(X509_REQ* req, const std::vector<std::string>& orderNames) {
  std::set<std::string> names = requestNames(req);
  std::string cn = commonName(req);
  // A common name adds nothing to the set; it has to repeat one of the alternative names. A
  // request with a common name and no alternative names is therefore refused here.
  if (!cn.empty() && !names.contains(cn)) {
    return fail(400, "badCSR", "the common name {} is not among the names", base::QuoteN(cn, 80));
  }
  // The loop below walks the order's names and would miss an extra one in the request. With equal
  // counts and distinct order names, finding them all proves the sets equal: {a.lan, b.lan}
  // against an order for a.lan stops here at 2 and 1.
  if (names.size() != orderNames.size()) {
    return fail(400, "badCSR", "the request names {} names and the order {}", names.size(),
                orderNames.size());
  }
  for (const std::string& n : orderNames) {
    if (!names.contains(n)) return fail(400, "badCSR", "the request does not name {}", base::QuoteN(n, 80));
  }
  return std::nullopt;
}

void Server::finalize(std::shared_ptr<exchange> x) {
  // OpenSSL keeps its errors in a queue per thread, so what a failed parse leaves behind could
  // otherwise turn up in the error text of later work on this thread.
  ossl::ClearErrorOnReturn guard;
  request& r = x->q;
  finalizePayload p;
  if (auto err = jsonio::Decode(r.payload, p)) return finish(*x, fail(400, "malformed", "{}", err));
  auto der = jose::DecodeBase64URL(p.csr);
  if (!der) return finish(*x, fail(400, "badCSR", "not base64url: {}", der.error()));
  const auto* in = reinterpret_cast<const unsigned char*>(der->data());
  ossl::X509ReqPtr csr(d2i_X509_REQ(nullptr, &in, static_cast<long>(der->size())));
  if (!csr) return finish(*x, fail(400, "badCSR", "not a certificate request: {}", ossl::TakeError()));
  // d2i_X509_REQ moves in past what it parsed, so with one byte appended to a valid request in
  // stops one short of the end.
  if (in != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    return finish(*x, fail(400, "badCSR", "not a certificate request: trailing data after it"));
  }
  // X509_REQ_verify checks the signature alone; no security level applies
  // to it, so a request signed with SHA-1 verifies as any other.
  EVP_PKEY* key = X509_REQ_get0_pubkey(csr.get());
  if (key == nullptr || X509_REQ_verify(csr.get(), key) != 1) {
    std::string why = ossl::TakeError();
    return finish(*x,
                  fail(400, "badCSR", "the request's signature: {}", why.empty() ? "does not verify" : why));
  }

  std::string orderID = r.id;
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    auto it = orders_.find(orderID);
    if (it == orders_.end() || it->second.account != r.acct->id) {
      return finish(*x, fail(404, "malformed", "no such order"));
    }
    order& o = it->second;
    // This runs before the status is read, so both the test and the refusal's sentence use the
    // status it leaves.
    refreshOrder(o);
    if (o.status != "ready")
      return finish(*x, fail(403, "orderNotReady", "the order is {}, not ready", o.status));
    // Set under the same lock that saw "ready", this lets one finalize through: a second one finds
    // "processing" and gets the 403. The names are copied because the order may be swept once the
    // lock is gone.
    o.status = "processing";
    names = o.names;
  }
  if (auto mismatch = csrNamesMatch(csr.get(), names)) {
    // A mismatch uses up the order, which goes to "invalid" and not back to "ready". The problem
    // is stored before the next line moves it into the answer.
    setOrder(orderID, "invalid", *mismatch);
    return finish(*x, std::move(*mismatch));
  }
  // The issuer is called from signers_, so one that blocks does not hold this thread. The lambda
  // is mutable because it moves the request and names on, and x keeps the exchange alive until
  // issued answers it.
  signers_->Post([this, x, orderID, csr = std::move(csr), names = std::move(names)]() mutable {
    opts_.Issuer->Issue(
        std::move(csr), std::move(names), signers_->executor(),
        [this, x, orderID](base::Result<IssuedChain> got) { issued(x, orderID, std::move(got)); });
  });
}

void Server::issued(std::shared_ptr<exchange> x, const std::string& orderID, base::Result<IssuedChain> got) {
  std::string pem;
  std::optional<problem> why;
  if (!got) {
    why = fail(500, "serverInternal", "issuing: {}", got.error());
  } else {
    pem = pemOf(got->leaf.get());
    for (const auto& c : got->chain) pem += pemOf(c.get());
  }
  outcome out;
  {
    // The order is looked up again by its ID, since the lock was not held while the issuer ran.
    // The answer is built under the lock and sent after it is released.
    std::lock_guard lock(mu_);
    auto it = orders_.find(orderID);
    if (it == orders_.end()) {
      // Swept while the issuer ran: the order is gone, and so is anything
      // that would have been kept for it.
      out = fail(404, "malformed", "no such order");
    } else if (why) {
      it->second.status = "invalid";
      it->second.why = why;
      out = *why;
    } else {
      order& o = it->second;
      o.certID = nextID();
      chains_.emplace(o.certID, std::move(pem));
      o.status = "valid";
      x->q.location = url("/order/" + o.id);
      // Rendered last, so the client's view already has the certificate's ID and the status
      // "valid".
      out = orderJSON(o);
    }
  }
  finish(*x, std::move(out));
}

Server::outcome Server::certRoute(request& r) {
  std::lock_guard lock(mu_);
  auto c = chains_.find(r.id);
  bool owned = false;
  if (c != chains_.end()) {
    // Chains carry no owner, so ownership is found through the order whose certID names the chain.
    // Another account's certificate and one that does not exist get the same 404.
    for (const auto& [id, o] : orders_) {
      if (o.certID == r.id && o.account == r.acct->id) {
        owned = true;
        break;
      }
    }
  }
  if (!owned) return fail(404, "malformed", "no such certificate");
  // c is a real entry here, because owned is set only after the chain was found. The PEM travels
  // in r.raw, not in the returned outcome.
  r.raw = c->second;
  r.contentType = "application/pem-certificate-chain";
  return std::string();
}

}  // namespace acmeserver
