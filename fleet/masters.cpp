/*
 * Builds the pool of masters' certificates from its file and checks a client's chain against such
 * a pool, with the failure's reason as the error's text.
 */
#include "fleet/masters.h"

#include <openssl/x509_vfy.h>

#include "internal/ossl/x509.h"

namespace fleet {

base::Result<ossl::X509StorePtr> ReadMasters(const std::string& path) {
  ossl::ClearErrorOnReturn clear;
  auto pem = fsutil::ReadNamed(path, kMastersFile);
  if (!pem) return pem.error();
  ossl::X509StorePtr pool(X509_STORE_new());
  if (!pool) return base::Fail("{} {}: {}", kMastersFile.name, path, ossl::TakeError());
  // Zero also covers a readable file of other PEM blocks, such as a lone public key; a pool
  // without anchors would refuse every master.
  if (ossl::AddPEMCertificates(pool.get(), *pem) == 0) {
    return base::Fail("{0} {1} holds no PEM certificate; point {0} at a file that holds {2}", kMastersFile.name,
                      path, kMastersFile.holding);
  }
  return pool;
}

base::Error VerifyMasterChain(X509_STORE* masters, X509* leaf, STACK_OF(X509) * intermediates, base::Time now) {
  ossl::ClearErrorOnReturn clear;
  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), masters, leaf, intermediates) != 1) {
    return base::Error::New(ossl::TakeError());
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now.sec));
  // Without this flag the verifier wants a self-signed root: a pool of one issuing CA would refuse
  // the leaf it signed.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(ctx.get()) != 1) {
    return base::Error::New(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  return {};
}

}  // namespace fleet
