/*
 * Builds certificate store entries and revocation records for the ACME tests. addEntry issues a
 * certificate, stores it with the meta from acmeMeta and returns the entry, which recordRevoked
 * can then name in the revocation lists of a directory. The store entry and the record are written
 * separately, so a test can have either one say "revoked" without the other.
 */
#include "acme/renewal/testing/entries.h"

#include <atomic>
#include <unistd.h>

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "pki/checks.h"
#include "testsupport/pki.h"

namespace acmerenewal::testing {

certstore::Meta acmeMeta(const EntrySpec& spec) {
  certstore::Meta m;
  m.Purpose = pki::kPurposeServer;
  m.Source = spec.source;
  m.Created = spec.created;
  if (spec.revoked) m.Revoked = base::Time::FromUnix(1700000000);
  // Without the block the meta still carries spec.source, so a test can have an entry marked
  // "acme" that lacks its account and names.
  if (spec.acmeBlock) {
    m.ACME = certstore::ACME{.Account = spec.account,
                             .Provider = "custom",
                             .Directory = "https://127.0.0.1:14000/dir",
                             .Challenge = "http-01",
                             .Names = spec.names,
                             .FallbackSince = spec.fallbackSince};
  }
  return m;
}

certstore::Entry addEntry(const certstore::Store& s, const EntrySpec& spec) {
  // Each its own serial: the revocation record names certificates by it.
  static std::atomic<long> serials{0x1000};
  // The counter is raised before use, so the first certificate gets 0x1001; being atomic, it gives
  // no number twice within a process.
  testsupport::Cert c = testsupport::Issue(testsupport::CertSpec{
      .subject = {{"CN", "acme test"}}, .serial = ++serials, .eku = "serverAuth", .lifetime = spec.lifetime});
  auto leaf = pki::Cert::Adopt(std::move(c.cert));
  auto key = pki::Key::Adopt(std::move(c.key));
  base::Made made;
  auto e = s.Add(spec.name, leaf, {}, acmeMeta(spec), key, made);
  EXPECT_TRUE(e.ok()) << e.error().Text();
  // Add needs the key, so it is removed afterwards and the entry read again; the one returned by
  // Add would describe the state before the unlink.
  if (spec.keyGone) {
    EXPECT_EQ(::unlink(fsutil::Join(s.path(spec.name), certstore::kKeyFile).c_str()), 0);
    auto again = s.Get(spec.name);
    EXPECT_TRUE(again.ok());
    return again.ok() ? *again : certstore::Entry{};
  }
  return e.ok() ? *e : certstore::Entry{};
}

revocation::Entry revocationOf(const certstore::Entry& e, RevokedBy by) {
  revocation::Entry r{
      .Issuer = "0123456789abcdef", .Reason = "keyCompromise", .RevokedAt = base::Time::FromUnix(1700000000)};
  if (by == RevokedBy::kSerial) {
    r.Serial = revocation::SerialOf(e.Leaf);
  } else {
    // The serial of no certificate an entry holds.
    r.Serial = "F0F0" + revocation::SerialOf(e.Leaf);
    r.KeySHA256 = pki::KeySHA256(X509_get0_pubkey(e.Leaf.get()));
  }
  return r;
}

void recordRevoked(const std::string& dir, const certstore::Entry& e, RevokedBy by) {
  const revocation::Lists lists{dir, ""};
  auto record = lists.Load();
  ASSERT_TRUE(record.ok()) << record.error().Text();
  // Appending to the loaded record keeps revocations written by earlier calls.
  record->Entries.push_back(revocationOf(e, by));
  base::Made made;
  base::Error err = lists.save(*record, made);
  ASSERT_FALSE(err) << err.Text();
}

}  // namespace acmerenewal::testing
