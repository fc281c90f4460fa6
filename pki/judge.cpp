/*
 * Decides whether a certificate can be kept for a purpose, given its key and the certificates sent
 * along, and collects blocks and warnings instead of stopping at the first problem. CheckKept
 * picks the leaf, judges it, builds its chain and then judges the intermediates; the order is
 * fixed because later steps read the leaf and chain that earlier ones store. Chain building is
 * left to OpenSSL in verifyChain, which works on whatever roots it is given, so the same function
 * serves both for trusted roots and for roots that merely came with the certificate.
 */
#include "pki/judge.h"

#include <openssl/x509v3.h>

#include "internal/base/text.h"
#include "internal/ossl/ossl.h"
#include "pki/checks.h"
#include "pki/summary.h"

namespace pki {

namespace {

constexpr auto kSoon = std::chrono::hours(kExpiryWarningDays * 24);

// An unknown usage gives 0, which matches no bit in allows, so only a certificate without the
// extension or with anyExtendedKeyUsage passes for it.
unsigned xkuBit(int nid) {
  switch (nid) {
    case NID_server_auth:
      return XKU_SSL_SERVER;
    case NID_client_auth:
      return XKU_SSL_CLIENT;
    default:
      return 0;
  }
}

// Whether c's extended key usage allows nid: a certificate without the
// extension, or with anyExtendedKeyUsage, allows every usage.
bool allows(const Cert& c, int nid) {
  X509* x = c.get();
  if ((X509_get_extension_flags(x) & EXFLAG_XKUSAGE) == 0) return true;
  uint32_t xku = X509_get_extended_key_usage(x);
  return (xku & XKU_ANYEKU) != 0 || (xku & xkuBit(nid)) != 0;
}

// Every usage of the purpose must be allowed. An unknown purpose has no usages and would pass
// here, which is why CheckKept turns it away beforehand.
bool coversPurpose(const Cert& leaf, const Purpose& purpose) {
  for (int nid : usages(purpose)) {
    if (!allows(leaf, nid)) return false;
  }
  return true;
}

std::string when(base::Time t) { return base::FormatRFC3339(t); }

std::string subjectText(const Cert& c) { return NameText(X509_get_subject_name(c.get())); }

// Skipping i itself matters for a self-signed certificate, which would otherwise count as the
// issuer of another.
bool issuedAnother(const Material& m, size_t i) {
  for (size_t j = 0; j < m.Certs.size(); ++j) {
    if (j != i && SignedBy(m.Certs[j], m.Certs[i])) return true;
  }
  return false;
}

// The key decides, so the order in which certificates were sent does not matter. A weak key is
// noted without ending the search; an empty result means no certificate matched.
Cert leafOfKey(Checked& c, const Material& m) {
  std::string weak = WeakKey(m.Key.get());
  if (!weak.empty()) c.block("weak-key", "{}", weak);
  for (const auto& cert : m.Certs) {
    if (KeyMatches(cert, m.Key)) return cert;
  }
  c.block("key-mismatch", "the private key belongs to none of the {} certificates sent", m.Certs.size());
  return {};
}

Cert pickLeaf(Checked& c, const Material& m) {
  if (m.Key) return leafOfKey(c, m);
  // Without a key, the leaf is the certificate that signed none of the others. Of a leaf, its
  // intermediate and the root, the root signed the intermediate and the intermediate signed the
  // leaf, so one candidate remains. Two unrelated leaves give two candidates, and the choice is
  // refused.
  std::vector<size_t> candidates;
  for (size_t i = 0; i < m.Certs.size(); ++i) {
    if (!issuedAnother(m, i)) candidates.push_back(i);
  }
  if (candidates.size() != 1) {
    c.block("which-certificate",
            "{} certificates could each be the one meant; send one certificate with its own chain",
            candidates.size());
    return {};
  }
  return m.Certs[candidates[0]];
}

// Gives at most one finding. Both ends of the validity period count as valid, and a certificate
// with exactly kExpiryWarningDays left gets no warning yet.
void judgeTime(Checked& c, const Cert& leaf, base::Time now) {
  const base::Time end = NotAfter(leaf), start = NotBefore(leaf);
  if (now > end) {
    c.block("expired", "the certificate expired on {}", when(end));
  } else if (now < start) {
    c.block("not-yet-valid",
            "the certificate is not valid until {}; check this machine's clock if that is wrong",
            when(start));
  } else if (end.Sub(now) < kSoon) {
    c.warn("expires-soon", "the certificate expires on {}, in {} days", when(end), DaysLeft(leaf, now));
  }
}

void judgeLeaf(Checked& c, const Cert& leaf, const Purpose& purpose, base::Time now) {
  // Neither branch returns, so a certificate authority still gets its findings on time, key,
  // signature and purpose.
  if (IsCA(leaf)) {
    if (SelfSigned(leaf)) {
      c.warn("self-signed-ca",
             "{} is self-signed and marked as a certificate authority, as openssl req -x509 makes one; it "
             "can be served, and a client that trusts it would also trust anything its key signs",
             subjectText(leaf));
    } else {
      c.block("is-ca",
              "{} is a certificate authority, not a certificate to serve; add it to the trust store with "
              "trust.add",
              subjectText(leaf));
    }
  }
  judgeTime(c, leaf, now);
  std::string weak = WeakKey(X509_get0_pubkey(leaf.get()));
  if (!weak.empty()) c.block("weak-key", "{}", weak);
  std::string sig = WeakSignature(leaf);
  if (!sig.empty()) c.block("weak-signature", "the certificate is {}", sig);
  if (!coversPurpose(leaf, purpose)) {
    c.block("wrong-purpose", "the certificate's extended key usage does not allow {} use", purpose);
  }
}

// Drops the leaf and the root: leaf, A, B, root becomes A, B. The size check also keeps the two
// iterators from crossing for a chain of one, such as a self-signed leaf.
std::vector<Cert> middle(const std::vector<Cert>& chain) {
  if (chain.size() <= 2) return {};
  return std::vector<Cert>(chain.begin() + 1, chain.end() - 1);
}

void buildChain(Checked& c, const Material& m, const Purpose& purpose, const std::vector<Cert>* roots,
                base::Time now) {
  // Only self-signed certificates become possible roots. verifyChain lets any certificate in its
  // root pool end a chain, so an intermediate put there would make an incomplete chain look
  // complete.
  std::vector<Cert> candidateRoots, intermediates;
  for (const auto& cert : m.Certs) {
    if (cert == c.Leaf) continue;
    (SelfSigned(cert) ? candidateRoots : intermediates).push_back(cert);
  }
  const std::vector<int> want = usages(purpose);
  // Trusted roots are tried first, so a self-signed leaf already in the trust store is reported as
  // trusted and not warned about. With a null roots this step is skipped, and its error is never
  // reported.
  if (roots != nullptr) {
    auto chain = verifyChain(c.Leaf, *roots, intermediates, want, now);
    if (chain.ok()) {
      c.ChainStatus = "trusted";
      c.Chain = middle(*chain);
      return;
    }
  }
  if (SelfSigned(c.Leaf)) {
    c.ChainStatus = "self-signed";
    c.warn("self-signed",
           "the certificate is self-signed: a client trusts it only once it is in that client's trust store");
    return;
  }
  // Success here proves only that the chain is complete, as its root came with the certificate. A
  // leaf and intermediate sent without their root leave candidateRoots empty and end as
  // incomplete.
  auto chain = verifyChain(c.Leaf, candidateRoots, intermediates, want, now);
  if (!chain.ok()) {
    c.ChainStatus = "incomplete";
    c.block("chain-incomplete",
            "the chain from {} cannot be followed to a root ({}); send the intermediate certificates with it",
            CommonName(c.Leaf), chain.error().Text());
    return;
  }
  c.ChainStatus = "untrusted-root";
  c.Chain = middle(*chain);
  c.warn("untrusted-root",
         "the chain ends at {}, which this machine does not trust; add it with trust.add if it should",
         CommonName(chain->back()));
}

// Looks at the intermediates the chain really uses, not at everything sent. For a self-signed or
// incomplete result the chain is empty and nothing is judged.
void judgeIntermediates(Checked& c, base::Time now) {
  for (const auto& inter : c.Chain) {
    const std::string cn = CommonName(inter);
    std::string weak = WeakKey(X509_get0_pubkey(inter.get()));
    if (!weak.empty()) c.block("weak-key", "intermediate {}: {}", cn, weak);
    std::string sig = WeakSignature(inter);
    if (!sig.empty()) c.block("weak-signature", "intermediate {} is {}", cn, sig);
    if (now > NotAfter(inter)) c.block("expired", "intermediate {} expired on {}", cn, when(NotAfter(inter)));
  }
}

}  // namespace

const std::vector<Purpose>& Purposes() {
  static const std::vector<Purpose> all = {kPurposeServer, kPurposeClient, kPurposeServerAndClient};
  return all;
}

// An empty list marks a purpose that is not known; CheckKept relies on this.
std::vector<int> usages(const Purpose& p) {
  if (p == kPurposeServer) return {NID_server_auth};
  if (p == kPurposeClient) return {NID_client_auth};
  if (p == kPurposeServerAndClient) return {NID_server_auth, NID_client_auth};
  return {};
}

// On success the chain runs from the leaf to the certificate that ended it. The intermediates only
// help to build the path and cannot end it.
base::Result<std::vector<Cert>> verifyChain(const Cert& leaf, const std::vector<Cert>& roots,
                                            const std::vector<Cert>& intermediates,
                                            const std::vector<int>& usages, base::Time now) {
  ossl::ClearErrorOnReturn guard;
  ossl::X509StorePtr store(X509_STORE_new());
  ossl::X509StackPtr untrusted(sk_X509_new_null());
  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return base::Error::New("out of memory");
  for (const auto& r : roots) X509_STORE_add_cert(store.get(), r.get());
  for (const auto& i : intermediates) {
    // sk_X509_push stores the pointer without raising its reference count, so a reference is taken
    // first.
    if (X509_up_ref(i.get()) != 1 || sk_X509_push(untrusted.get(), i.get()) <= 0) {
      return base::Error::New("out of memory");
    }
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
    return base::Error::New(ossl::TakeError());
  }
  // Set after the init call, which prepares the context's parameters. The time makes the verdict
  // depend on now and not on the system clock.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now.sec));
  // Any certificate of the pool ends a chain, as a root does. No purpose is
  // set: OpenSSL's TLS purposes would also judge key usage, and extended key
  // usage is checked below over the whole chain.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(ctx.get()) != 1) {
    return base::Error::New(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  std::vector<Cert> chain;
  // This stack still belongs to ctx, so each certificate gets its own share before ctx is freed on
  // return.
  STACK_OF(X509)* got = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(got); ++i) {
    ossl::X509Ptr x = ossl::Share(sk_X509_value(got, i));
    if (!x) return base::Error::New("out of memory");
    chain.push_back(Cert::Adopt(std::move(x)));
  }
  // One usage allowed by the whole chain is enough. For server and client use, a chain whose
  // intermediate allows only server use passes here, while coversPurpose still demands both of the
  // leaf.
  for (int nid : usages) {
    bool everyOne = true;
    for (const auto& cert : chain) everyOne = everyOne && allows(cert, nid);
    if (everyOne) return chain;
  }
  return base::Error::New("certificate specifies an incompatible key usage");
}

Checked CheckKept(const Material& m, const Purpose& purpose, const std::vector<Cert>* roots, base::Time now) {
  Checked c;
  c.Key = m.Key;
  if (m.Certs.empty()) {
    c.block("no-certificate", "there is no certificate in what was sent");
    return c;
  }
  if (usages(purpose).empty()) {
    c.block("bad-purpose", "purpose {} is not one of {}, {}, {}", base::QuoteN(purpose, 30), kPurposeServer,
            kPurposeClient, kPurposeServerAndClient);
    return c;
  }
  // A missing key blocks but does not return, so the sender also learns what else is wrong;
  // pickLeaf then works from the signatures alone.
  if (!m.Key) {
    c.block(
        "no-key",
        "there is no private key; a certificate kept here is one this machine presents, so its key must come "
        "with it. To trust a certificate authority instead, use trust.add");
  }
  c.Leaf = pickLeaf(c, m);
  // pickLeaf has already recorded why there is no leaf, and the later steps cannot work without
  // one.
  if (!c.Leaf) return c;
  judgeLeaf(c, c.Leaf, purpose, now);
  buildChain(c, m, purpose, roots, now);
  judgeIntermediates(c, now);
  return c;
}

}  // namespace pki
