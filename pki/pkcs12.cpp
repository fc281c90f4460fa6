// PKCS#12 files. OpenSSL decodes the structures; the walk over them is ours,
// so the cost every part of the file asks of the key derivation is checked
// before that derivation runs, and a wrong password is told apart by the
// file's MAC. The costs of all parts are added up as well: a file may hold
// thousands of small encrypted parts, each within the bound for one.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include "internal/ossl/ossl.h"
#include "pki/checks.h"
#include "pki/der.h"
#include "pki/material.h"
#include "pki/pkcs8.h"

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

// The cost a password-based encryption states, checked against the bounds
// of encrypted keys, as a count of iterations. An scrypt derivation costs
// as one at the iteration bound. Schemes this does not know cost nothing
// here: OpenSSL refuses them before deriving anything.
base::Result<int64_t> costOf(const X509_ALGOR* alg) {
  ossl::ClearErrorOnReturn guard;
  if (alg == nullptr) return 0;
  int n = i2d_X509_ALGOR(alg, nullptr);
  if (n <= 0) return unreadable("an encryption algorithm cannot be read");
  std::string encoded(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(encoded.data());
  i2d_X509_ALGOR(alg, &p);
  std::string_view in = encoded;
  auto id = readAlgorithm(in);
  if (!id.ok()) return unreadable(id.error().Text());
  std::string_view params = id->Parameters;

  if (id->Algorithm == "1.2.840.113549.1.5.13") {  // PBES2
    auto seq = der::Expect(params, der::kSequence);
    if (!seq.ok()) return unreadable("the PBES2 parameters cannot be read");
    std::string_view body = seq->contents;
    auto kdf = readAlgorithm(body);
    if (!kdf.ok()) return unreadable("the PBES2 parameters cannot be read");
    if (kdf->Algorithm == "1.2.840.113549.1.5.12") {
      auto pb = readPBKDF2Params(kdf->Parameters);
      if (!pb.ok()) return unreadable("the PBKDF2 parameters cannot be read");
      return iterationCost(pb->IterationCount);
    }
    if (kdf->Algorithm == "1.3.6.1.4.1.11591.4.11") {
      auto sc = readScryptParams(kdf->Parameters);
      if (!sc.ok()) return unreadable("the scrypt parameters cannot be read");
      if (auto err = checkScryptCost(sc->CostParameter, sc->BlockSize, sc->ParallelizationParameter))
        return err;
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

const X509_ALGOR* shroudedAlg(const PKCS12_SAFEBAG* bag) {
  const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
  if (sig == nullptr) return nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig, &alg, nullptr);
  return alg;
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

  base::Error fail() {
    // Without a MAC a failed decryption is the only sign of a wrong password.
    if (!macChecked) return wrongPassword();
    return unreadable(ossl::TakeError());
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
          ossl::PKCS8InfoPtr info(PKCS12_decrypt_skey_ex(
              bag, password.data(), static_cast<int>(password.size()), nullptr, nullptr));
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
      ossl::SafeBagStackPtr bags(
          PKCS12_unpack_p7encdata(safe, password.data(), static_cast<int>(password.size())));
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
