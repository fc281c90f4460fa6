// PKCS#12 files. OpenSSL decodes the structures; the walk over them is ours,
// so the cost every part of the file asks of the key derivation is checked
// before that derivation runs, and a wrong password is told apart by the
// file's MAC. The costs of all parts are added up as well: a file may hold
// thousands of small encrypted parts, each within the bound for one.
//
// A part whose key is derived by scrypt is opened here rather than by
// OpenSSL: OpenSSL's PKCS#12 code runs scrypt under a memory limit of its
// own, 32 MiB, that no caller can raise, and its scrypt refuses N of
// 2^(16·r) and more; the bound these files are held to is the one for
// encrypted keys, scrypt of up to 128 MiB, derived as those keys are
// (pki/scrypt.h).
#include <algorithm>
#include <mutex>
#include <string.h>

#include <fmt/format.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include "internal/ossl/ossl.h"
#include "pki/checks.h"
#include "pki/der.h"
#include "pki/material.h"
#include "pki/pkcs8.h"
#include "pki/scrypt.h"

namespace pki {

namespace {

constexpr int kMaxNesting = 4;

// Files exported for older systems protect their certificates with RC2,
// which only the legacy provider offers. Loading any provider turns the
// implicit default one off, so both are loaded, once, for the process.
void loadProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    ossl::ClearErrorOnReturn guard;
    // Provider handles live as long as the process: nothing unloads them,
    // and they are kept where the leak checker sees them held.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)standard;
  });
}

base::Error unreadable(std::string why) {
  return base::Fail("this PKCS#12 file cannot be read: {}", base::Cause(base::Error::New(std::move(why))));
}

base::Error wrongPassword() { return base::Error::New("the password does not open this PKCS#12 file"); }

base::Error tooCostly(int64_t iterations) {
  return base::Error::New(
      fmt::format("this PKCS#12 file asks for {} iterations to derive its keys; at most {} are accepted, so "
                  "export it again with fewer (openssl pkcs12 -export -iter 2048)",
                  iterations, kMaxPBKDF2Iterations));
}

base::Error tooCostlyInAll(int64_t iterations) {
  return base::Error::New(
      fmt::format("this PKCS#12 file asks for {} iterations in all to derive its keys; at most {} are accepted "
                  "for one file, so export it again with fewer (openssl pkcs12 -export -iter 2048)",
                  iterations, kMaxPKCS12Iterations));
}

base::Error tooCostlyScrypt(int64_t N, int64_t r, int64_t p) {
  return base::Error::New(fmt::format(
      "this PKCS#12 file asks for scrypt N={} r={} p={} to derive a key; at most N={}, r={}, p={} and {} MiB "
      "(128*N*r) are accepted, so export it again with PBKDF2 (openssl pkcs12 -export -iter 2048)",
      N, r, p, kMaxScryptN, kMaxScryptR, kMaxScryptP, kMaxScryptMiB));
}

// A stated count within the bound for one derivation. A count below one
// costs as one: it must never make room in the file's budget.
base::Result<int64_t> iterationCost(int64_t iterations) {
  if (iterations > kMaxPBKDF2Iterations) return tooCostly(iterations);
  return std::max<int64_t>(iterations, 1);
}

// What the derivations of one file have cost so far, counted before each
// one runs.
class Budget {
 public:
  void Add(int64_t cost) { spent_ += cost; }
  // The refusal once the file's total passes its bound.
  base::Error Check() const { return spent_ > kMaxPKCS12Iterations ? tooCostlyInAll(spent_) : base::Error(); }

 private:
  int64_t spent_ = 0;  // each part adds at most kMaxPBKDF2Iterations: no overflow in 1 MiB
};

constexpr std::string_view kPBES2 = "1.2.840.113549.1.5.13";
constexpr std::string_view kPBKDF2 = "1.2.840.113549.1.5.12";
constexpr std::string_view kScrypt = "1.3.6.1.4.1.11591.4.11";

// An encryption algorithm as its DER, to be read with the readers of
// encrypted keys.
base::Result<std::string> encoded(const X509_ALGOR* alg) {
  ossl::ClearErrorOnReturn guard;
  int n = i2d_X509_ALGOR(alg, nullptr);
  if (n <= 0) return unreadable("an encryption algorithm cannot be read");
  std::string out(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509_ALGOR(alg, &p);
  return out;
}

// What PBES2 names: the key derivation and the encryption scheme.
struct pbes2 {
  algorithmIdentifier kdf, scheme;
};

base::Result<pbes2> readPBES2(std::string_view params) {
  auto seq = der::Expect(params, der::kSequence);
  if (!seq.ok()) return unreadable("the PBES2 parameters cannot be read");
  std::string_view body = seq->contents;
  auto kdf = readAlgorithm(body);
  auto scheme = kdf.ok() ? readAlgorithm(body) : base::Result<algorithmIdentifier>(kdf.error());
  if (!scheme.ok()) return unreadable("the PBES2 parameters cannot be read");
  return pbes2{std::move(*kdf), std::move(*scheme)};
}

// The scrypt parameters of a PBES2 key derivation, held to the bound.
base::Result<scryptParams> boundedScrypt(const algorithmIdentifier& kdf) {
  auto sc = readScryptParams(kdf.Parameters);
  if (!sc.ok()) return unreadable("the scrypt parameters cannot be read");
  if (checkScryptCost(sc->CostParameter, sc->BlockSize, sc->ParallelizationParameter)) {
    return tooCostlyScrypt(sc->CostParameter, sc->BlockSize, sc->ParallelizationParameter);
  }
  return *sc;
}

// The cost a password-based encryption states, checked against the bounds
// of encrypted keys, as a count of iterations. An scrypt derivation costs
// as one at the iteration bound. Schemes this does not know cost nothing
// here: OpenSSL refuses them before deriving anything.
base::Result<int64_t> costOf(const X509_ALGOR* alg) {
  if (alg == nullptr) return 0;
  auto der = encoded(alg);
  if (!der.ok()) return der.error();
  std::string_view in = *der;
  auto id = readAlgorithm(in);
  if (!id.ok()) return unreadable(id.error().Text());
  std::string_view params = id->Parameters;

  if (id->Algorithm == kPBES2) {
    auto p = readPBES2(params);
    if (!p.ok()) return p.error();
    if (p->kdf.Algorithm == kPBKDF2) {
      auto pb = readPBKDF2Params(p->kdf.Parameters);
      if (!pb.ok()) return unreadable("the PBKDF2 parameters cannot be read");
      return iterationCost(pb->IterationCount);
    }
    if (p->kdf.Algorithm == kScrypt) {
      auto sc = boundedScrypt(p->kdf);
      if (!sc.ok()) return sc.error();
      return kMaxPBKDF2Iterations;
    }
    return 0;
  }
  // PKCS#12 and PKCS#5 v1.5 schemes: PBEParameter ::= SEQUENCE { salt, iterations }.
  if (id->Algorithm.starts_with("1.2.840.113549.1.12.1.") ||
      id->Algorithm.starts_with("1.2.840.113549.1.5.")) {
    auto seq = der::Expect(params, der::kSequence);
    if (!seq.ok()) return unreadable("the encryption parameters cannot be read");
    std::string_view body = seq->contents;
    auto salt = der::Expect(body, der::kOctetString);
    auto iter = salt.ok() ? der::Expect(body, der::kInteger) : base::Result<der::Element>(salt.error());
    auto count = iter.ok() ? der::Int(*iter) : base::Result<int64_t>(iter.error());
    if (!count.ok()) return unreadable("the encryption parameters cannot be read");
    return iterationCost(*count);
  }
  return 0;
}

// Bytes decrypted from a part, wiped when dropped: a key bag's are a
// private key.
class Plain {
 public:
  explicit Plain(size_t n) : bytes_(n, '\0') {}
  ~Plain() { ::explicit_bzero(bytes_.data(), bytes_.size()); }
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;
  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes_.data()); }
  // The first n bytes are the part; the rest stays zero.
  void keep(size_t n) { len_ = std::min(n, bytes_.size()); }
  const unsigned char* begin() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
  long size() const { return static_cast<long>(len_); }

 private:
  std::string bytes_;
  size_t len_ = 0;
};

// A part opened by scrypt: whether it was one (else OpenSSL opens it),
// whether the password opened it (its padding came out sound), and why it
// cannot be read or costs too much.
struct scryptOpened {
  bool scrypt = false;
  bool opened = false;
  std::unique_ptr<Plain> plain;
  base::Error err;
};

// Decrypts data under alg when alg is PBES2 with scrypt, within the bound
// (which the file's walk has checked already; checked again here, where
// the derivation runs).
scryptOpened openScrypt(const X509_ALGOR* alg, std::string_view data, std::string_view password) {
  scryptOpened out;
  if (alg == nullptr) return out;
  auto der = encoded(alg);
  if (!der.ok()) {
    out.err = der.error();
    return out;
  }
  std::string_view in = *der;
  auto id = readAlgorithm(in);
  if (!id.ok() || id->Algorithm != kPBES2) return out;
  auto p = readPBES2(id->Parameters);
  if (!p.ok() || p->kdf.Algorithm != kScrypt) return out;
  out.scrypt = true;
  auto fail = [&out](base::Error err) {
    out.err = std::move(err);
    return std::move(out);
  };
  auto sc = boundedScrypt(p->kdf);
  if (!sc.ok()) return fail(sc.error());

  ossl::ClearErrorOnReturn guard;
  ossl::EVPCipherPtr cipher(EVP_CIPHER_fetch(nullptr, p->scheme.Algorithm.c_str(), nullptr));
  if (!cipher || EVP_CIPHER_get_mode(cipher.get()) != EVP_CIPH_CBC_MODE) {
    return fail(unreadable(fmt::format("a part is encrypted with cipher {}, which is not read here; AES-CBC or "
                                       "3DES-CBC are",
                                       p->scheme.Algorithm)));
  }
  std::string_view ivParams = p->scheme.Parameters;
  auto iv = der::Expect(ivParams, der::kOctetString);
  const auto keyLen = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get()));
  const auto block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher.get()));
  if (!iv.ok() || !ivParams.empty() ||
      iv->contents.size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher.get()))) {
    return fail(unreadable("a part's cipher parameters (its IV) cannot be read"));
  }
  if (sc->KeyLength != 0 && sc->KeyLength != static_cast<int64_t>(keyLen)) {
    return fail(unreadable(
        fmt::format("a part's scrypt key length {} does not fit its cipher ({})", sc->KeyLength, keyLen)));
  }
  if (data.empty() || data.size() % block != 0) {
    return fail(unreadable("an encrypted part is not a whole number of cipher blocks"));
  }
  auto key = Scrypt(password, sc->Salt, static_cast<uint64_t>(sc->CostParameter),
                    static_cast<uint32_t>(sc->BlockSize), static_cast<uint32_t>(sc->ParallelizationParameter),
                    keyLen);
  if (!key.ok()) return fail(unreadable(key.error().Text()));

  ossl::EVPCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  auto plain = std::make_unique<Plain>(data.size() + block);
  int n = 0, last = 0;
  unsigned char* to = plain->data();
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), cipher.get(), reinterpret_cast<const unsigned char*>(key->view().data()),
                          reinterpret_cast<const unsigned char*>(iv->contents.data()), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), to, &n, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1) {
    return fail(unreadable(ossl::TakeError()));
  }
  // Unsound padding is what a wrong password gives.
  if (EVP_DecryptFinal_ex(ctx.get(), to + n, &last) != 1) return out;
  plain->keep(static_cast<size_t>(n + last));
  out.opened = true;
  out.plain = std::move(plain);
  return out;
}

const X509_ALGOR* shroudedAlg(const PKCS12_SAFEBAG* bag) {
  const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
  if (sig == nullptr) return nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig, &alg, nullptr);
  return alg;
}

std::string_view octets(const ASN1_OCTET_STRING* o) {
  if (o == nullptr) return {};
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(o)), static_cast<size_t>(ASN1_STRING_length(o))};
}

std::string_view shroudedData(const PKCS12_SAFEBAG* bag) {
  const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
  if (sig == nullptr) return {};
  const ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_get0(sig, nullptr, &data);
  return octets(data);
}

// Counts every shrouded key bag of a list (nested lists included) before
// any of them is opened.
base::Error countBags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth, Budget& budget) {
  if (depth > kMaxNesting) return unreadable("its bags are nested too deeply");
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_pkcs8ShroudedKeyBag: {
        auto cost = costOf(shroudedAlg(bag));
        if (!cost.ok()) return cost.error();
        budget.Add(*cost);
        break;
      }
      case NID_safeContentsBag:
        if (auto err = countBags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1, budget)) return err;
        break;
      default:
        break;
    }
  }
  return {};
}

struct Walk {
  std::string_view password;
  bool macChecked = false;
  Key key;
  std::vector<Cert> certs;

  // why: what failed when OpenSSL did not say.
  base::Error fail(std::string_view why = "a part does not decrypt under the password its MAC accepts") {
    // Without a MAC a failed decryption is the only sign of a wrong password.
    if (!macChecked) return wrongPassword();
    std::string said = ossl::TakeError();
    return unreadable(said.empty() ? std::string(why) : said);
  }

  base::Error setKey(ossl::EVPPKeyPtr k) {
    if (!k) return unreadable(ossl::TakeError());
    if (key) return base::Error::New("there is more than one private key; send one certificate's key");
    key = Key::Adopt(std::move(k));
    return {};
  }

  base::Error bags(const STACK_OF(PKCS12_SAFEBAG) * list, int depth) {
    if (depth > kMaxNesting) return unreadable("its bags are nested too deeply");
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(list); ++i) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(list, i);
      switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag: {
          if (key) return base::Error::New("there is more than one private key; send one certificate's key");
          const PKCS8_PRIV_KEY_INFO* info = PKCS12_SAFEBAG_get0_p8inf(bag);
          if (auto err = setKey(ossl::EVPPKeyPtr(info ? EVP_PKCS82PKEY(info) : nullptr))) return err;
          break;
        }
        case NID_pkcs8ShroudedKeyBag: {
          if (key) return base::Error::New("there is more than one private key; send one certificate's key");
          if (auto cost = costOf(shroudedAlg(bag)); !cost.ok()) return cost.error();
          ossl::PKCS8InfoPtr info;
          scryptOpened sc = openScrypt(shroudedAlg(bag), shroudedData(bag), password);
          if (sc.err) return sc.err;
          if (sc.scrypt) {
            if (!sc.opened) return fail();
            const unsigned char* p = sc.plain->begin();
            info.reset(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, sc.plain->size()));
          } else {
            info.reset(PKCS12_decrypt_skey_ex(bag, password.data(), static_cast<int>(password.size()), nullptr,
                                              nullptr));
          }
          if (!info) return fail();
          if (auto err = setKey(ossl::EVPPKeyPtr(EVP_PKCS82PKEY(info.get())))) return err;
          break;
        }
        case NID_certBag: {
          if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
          ossl::X509Ptr x(PKCS12_SAFEBAG_get1_cert(bag));
          if (!x) return unreadable(ossl::TakeError());
          if (certs.size() >= kMaxCerts) {
            return base::Error::New(
                fmt::format("more than {} certificates; send one certificate with its chain", kMaxCerts));
          }
          certs.push_back(Cert::Adopt(std::move(x)));
          break;
        }
        case NID_safeContentsBag:
          if (auto err = bags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1)) return err;
          break;
        default:
          break;
      }
    }
    return {};
  }
};

}  // namespace

base::Result<Material> decodePKCS12(std::string_view data, std::string_view password) {
  if (password.empty()) return base::Error::New("a PKCS#12 file needs its password");
  loadProviders();
  ossl::ClearErrorOnReturn guard;

  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  ossl::PKCS12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  if (!p12) return unreadable(ossl::TakeError());
  if (p != reinterpret_cast<const unsigned char*>(data.data()) + data.size()) {
    return unreadable("something follows the PKCS#12 structure");
  }

  // Every cost the file states where it can be seen without a password,
  // each part's and their sum, before anything is derived from the
  // password. Key bags inside encrypted parts are counted as soon as their
  // part is open, before they are.
  Budget budget;
  const bool hasMac = PKCS12_mac_present(p12.get()) == 1;
  if (hasMac) {
    const ASN1_INTEGER* iter = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12.get());
    int64_t count = 1;
    if (iter != nullptr && ASN1_INTEGER_get_int64(&count, iter) != 1)
      return unreadable("its MAC cannot be read");
    auto cost = iterationCost(count);
    if (!cost.ok()) return cost.error();
    budget.Add(*cost);
  }
  ossl::PKCS7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return unreadable(ossl::TakeError());
  std::vector<ossl::SafeBagStackPtr> plain(static_cast<size_t>(sk_PKCS7_num(safes.get())));
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data:
        plain[static_cast<size_t>(i)].reset(PKCS12_unpack_p7data(safe));
        if (!plain[static_cast<size_t>(i)]) return unreadable(ossl::TakeError());
        if (auto err = countBags(plain[static_cast<size_t>(i)].get(), 0, budget)) return err;
        break;
      case NID_pkcs7_encrypted: {
        if (safe->d.encrypted == nullptr || safe->d.encrypted->enc_data == nullptr) {
          return unreadable("an encrypted part cannot be read");
        }
        auto cost = costOf(safe->d.encrypted->enc_data->algorithm);
        if (!cost.ok()) return cost.error();
        budget.Add(*cost);
        break;
      }
      default:
        break;
    }
  }
  // The total is refused once every visible part is counted, so the
  // sentence gives the whole of it.
  if (auto err = budget.Check()) return err;

  Walk walk;
  walk.password = password;
  if (hasMac) {
    if (PKCS12_verify_mac(p12.get(), password.data(), static_cast<int>(password.size())) != 1) {
      std::string why = ossl::TakeError();
      if (why.empty()) return wrongPassword();
      return unreadable(why);
    }
    walk.macChecked = true;
  }
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    if (plain[static_cast<size_t>(i)]) {
      if (auto err = walk.bags(plain[static_cast<size_t>(i)].get(), 0)) return err;
    } else if (OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted) {
      const PKCS7_ENC_CONTENT* content = safe->d.encrypted->enc_data;
      scryptOpened sc = openScrypt(content->algorithm, octets(content->enc_data), password);
      if (sc.err) return sc.err;
      ossl::SafeBagStackPtr bags;
      if (sc.scrypt) {
        if (!sc.opened) return walk.fail();
        const unsigned char* p = sc.plain->begin();
        bags.reset(reinterpret_cast<STACK_OF(PKCS12_SAFEBAG)*>(
            ASN1_item_d2i(nullptr, &p, sc.plain->size(), ASN1_ITEM_rptr(PKCS12_SAFEBAGS))));
      } else {
        bags.reset(PKCS12_unpack_p7encdata(safe, password.data(), static_cast<int>(password.size())));
      }
      if (!bags) return walk.fail();
      if (auto err = countBags(bags.get(), 0, budget)) return err;
      if (auto err = budget.Check()) return err;
      if (auto err = walk.bags(bags.get(), 0)) return err;
    }
  }

  if (!walk.key) return unreadable("it holds no private key");
  if (walk.certs.empty()) return unreadable("it holds no certificate");
  if (!CanSign(walk.key.get())) {
    return base::Error::New(
        fmt::format("the key in this PKCS#12 file is a {}, which cannot sign", KeyTypeName(walk.key.get())));
  }
  Material m;
  m.Key = walk.key;
  // The certificate of the key comes first; the others keep the file's order.
  size_t leaf = 0;
  for (size_t i = 0; i < walk.certs.size(); ++i) {
    if (KeyMatches(walk.certs[i], walk.key)) {
      leaf = i;
      break;
    }
  }
  m.Certs.push_back(walk.certs[leaf]);
  for (size_t i = 0; i < walk.certs.size(); ++i) {
    if (i != leaf) m.Certs.push_back(walk.certs[i]);
  }
  return m;
}

}  // namespace pki
