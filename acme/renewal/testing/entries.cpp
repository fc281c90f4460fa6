#include "acme/renewal/testing/entries.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "testsupport/pki.h"

namespace acmerenewal::testing {

certstore::Meta acmeMeta(const EntrySpec& spec) {
  certstore::Meta m;
  m.Purpose = pki::kPurposeServer;
  m.Source = spec.source;
  m.Created = spec.created;
  if (spec.revoked) m.Revoked = base::Time::FromUnix(1700000000);
  if (spec.acmeBlock) {
    m.ACME = certstore::ACME{.Account = spec.account,
                             .Provider = "custom",
                             .Directory = "https://127.0.0.1:14000/dir",
                             .Challenge = "http-01",
                             .Names = spec.names};
  }
  return m;
}

certstore::Entry addEntry(const certstore::Store& s, const EntrySpec& spec) {
  testsupport::Cert c = testsupport::Issue(testsupport::CertSpec{
      .subject = {{"CN", "acme test"}}, .eku = "serverAuth", .lifetime = spec.lifetime});
  auto leaf = pki::Cert::Adopt(std::move(c.cert));
  auto key = pki::Key::Adopt(std::move(c.key));
  base::Made made;
  auto e = s.Add(spec.name, leaf, {}, acmeMeta(spec), key, made);
  EXPECT_TRUE(e.ok()) << e.error().Text();
  if (spec.keyGone) {
    EXPECT_EQ(::unlink(fsutil::Join(s.path(spec.name), certstore::kKeyFile).c_str()), 0);
    auto again = s.Get(spec.name);
    EXPECT_TRUE(again.ok());
    return again.ok() ? *again : certstore::Entry{};
  }
  return e.ok() ? *e : certstore::Entry{};
}

}  // namespace acmerenewal::testing
