// cert.delete: the refusals of its plan, the removal, a certificate
// cert.issue made going like any other while the installation's own stay,
// and a removal that moved the entry out of the store but could not remove
// what it moved.
#include <filesystem>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/rcd/names.h"
#include "internal/base/made.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "pki/lock.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::argsText;
using testing::Fixture;

// Each row is one call of cert.delete on a fresh fixture that already keeps "old"; setup may add
// to it before the call. An empty setup is skipped. args must hold a string under "name", because
// the test body reads it back to look the entry up afterwards.
struct PlanCase {
  std::string name;
  std::function<void(Fixture&)> setup;
  boost::json::object args;
  std::string id;       // the first blocker; "" when the entry goes
  std::string message;  // "" to check the id alone; a leading "*" matches the end
};

class DeletePlan : public ::testing::TestWithParam<PlanCase> {};

// Puts the fixture's leaf into the store directly, so a row can pair a source with a service
// without going through the tools. The function returns void because ASSERT macros need that; a
// failed one leaves only this helper, and the calling test carries on with the failure recorded.
void keepAs(Fixture& f, const std::string& name, const std::string& source, const std::string& service) {
  auto leaf = pki::ParseCertDER(f.leaf.DER());
  ASSERT_TRUE(leaf.ok());
  base::Made made;
  ASSERT_TRUE(
      f.cd.store.Add(name, *leaf, {}, {.Purpose = "server", .Source = source, .Service = service}, {}, made)
          .ok());
}

TEST_P(DeletePlan, RefusesWithTheFirstBlockerOrRemoves) {
  const PlanCase& c = GetParam();
  Fixture f;
  f.keep("old");
  if (c.setup) c.setup(f);
  // Setup may have written lines of its own; emptying the journal here lets the count below speak
  // for the one call alone.
  f.journal.clear();
  auto r = f.call("cert.delete", argsText(c.args));
  // A refusal is journalled just as a deletion is, one line for one call. This asserts rather than
  // expects, since journal[0] is read further down.
  ASSERT_EQ(f.journal.size(), 1u);
  const std::string name(c.args.at("name").as_string());
  if (c.id.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->at("deleted"), true);
    EXPECT_TRUE(f.cd.store.Get(name).error().Is(certstore::ErrNotFound));
    // The journal must give the same sha256 as the reply, and the empty detail right after it
    // means that nothing was left behind.
    EXPECT_NE(
        f.journal[0].find("outcome=done sha256=" + std::string(r->at("sha256").as_string()) + " detail=\"\""),
        std::string::npos)
        << f.journal[0];
    // Rows without an id end here; what follows takes it that the call was refused.
    return;
  }
  ASSERT_FALSE(r.ok());
  const rcd::Refusal* refusal = rcd::AsRefusal(r.error());
  // An ordinary failure must not pass for a refusal, and the pointer is dereferenced on the next
  // lines, so a null stops the test here.
  ASSERT_NE(refusal, nullptr) << r.error().Text();
  EXPECT_EQ(refusal->ID, c.id) << refusal->Reason;
  // The star is cut off before comparing: "*; nothing is deleted while that is not known" asks
  // that the reason end with "; nothing is deleted while that is not known". Rows use it where the
  // text in front is not spelled out.
  if (c.message.starts_with("*")) {
    EXPECT_TRUE(refusal->Reason.ends_with(c.message.substr(1))) << refusal->Reason;
  } else if (!c.message.empty()) {
    EXPECT_EQ(refusal->Reason, c.message);
  }
  // A refused delete must leave the entry readable. The one exception is the row whose name was
  // never kept, where there is nothing to find.
  EXPECT_TRUE(f.cd.store.Get(name).ok() || c.id == "no-such-certificate");
}

// The path comes from the store because it lies under the fixture's own root and differs with it.
// For "old-2" the line names a directory whose path begins with the whole path of "old", which
// only_a_sibling_named relies on.
std::string nginxConf(const Fixture& f, const std::string& entry) {
  return "ssl_certificate " + f.cd.store.path(entry) + "/fullchain.pem;\n";
}

// Row names become part of the test names, so they must be unique and keep to letters, digits and
// underscores. In long_confirm, 100 characters are sent and the reason quotes 80 of them.
// reserved_name and issued_here_goes differ only in the entry's name: both have the source
// "authority" and no service, so it is the name that keeps the first and lets the second go.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeletePlan,
    ::testing::Values(
        PlanCase{"goes", {}, {{"name", "old"}, {"confirm", "old"}}, "", ""},
        PlanCase{"missing",
                 {},
                 {{"name", "gone"}, {"confirm", "gone"}},
                 "no-such-certificate",
                 "no certificate by that name: gone"},
        PlanCase{"confirm_in_another_case",
                 {},
                 {{"name", "old"}, {"confirm", "OLD"}},
                 "confirm-mismatch",
                 R"(confirm is "OLD"; send the name, old, again to say this is the certificate you mean)"},
        PlanCase{"long_confirm",
                 {},
                 {{"name", "old"}, {"confirm", std::string(100, 'x')}},
                 "confirm-mismatch",
                 "confirm is \"" + std::string(80, 'x') +
                     "\"; send the name, old, again to say this is the " + "certificate you mean"},
        PlanCase{"service_certificate",
                 [](Fixture& f) { keepAs(f, "svc", "authority", "web"); },
                 {{"name", "svc"}, {"confirm", "svc"}},
                 "kept-by-authority",
                 "svc is the certificate this installation keeps for its web service; it is renewed here and "
                 "is not deleted"},
        PlanCase{"service_recorded_on_any_source",
                 [](Fixture& f) { keepAs(f, "svc", "import", "relay"); },
                 {{"name", "svc"}, {"confirm", "svc"}},
                 "kept-by-authority",
                 "svc is the certificate this installation keeps for its relay service; it is renewed here and "
                 "is not deleted"},
        PlanCase{"reserved_name",
                 [](Fixture& f) { keepAs(f, "quorvane-web", "authority", ""); },
                 {{"name", "quorvane-web"}, {"confirm", "quorvane-web"}},
                 "kept-by-authority",
                 "quorvane-web is the certificate this installation keeps for its own service; it is renewed "
                 "here and is not deleted"},
        // What cert.issue keeps: the authority's, for no service of its own.
        PlanCase{"issued_here_goes",
                 [](Fixture& f) { keepAs(f, "svc", "authority", ""); },
                 {{"name", "svc"}, {"confirm", "svc"}},
                 "",
                 ""},
        PlanCase{"named_by_nginx",
                 [](Fixture& f) { f.root.File("/usr/local/etc/nginx/nginx.conf", nginxConf(f, "old")); },
                 {{"name", "old"}, {"confirm", "old"}},
                 "in-use",
                 "*/usr/local/etc/nginx/nginx.conf; point that at another certificate first"},
        PlanCase{"only_a_sibling_named",
                 [](Fixture& f) {
                   // Matching on the bare path of "old" would also hit "old-2" and block this
                   // delete; the row holds the search to whole directory names.
                   f.keep("old-2");
                   f.root.File("/usr/local/etc/nginx/nginx.conf", nginxConf(f, "old-2"));
                 },
                 {{"name", "old"}, {"confirm", "old"}},
                 "",
                 ""},
        PlanCase{"usage_unknown",
                 [](Fixture& f) { f.root.Dir("/usr/local/etc/nginx/sites.conf"); },
                 {{"name", "old"}, {"confirm", "old"}},
                 "usage-unknown",
                 "*; nothing is deleted while that is not known"}),
    [](const auto& info) { return info.param.name; });

// Through the tools themselves: what cert.issue made is deleted, even once
// revoked; the installation's own service certificates stay.
TEST(Delete, ACertificateIssuedHereGoesAndTheServiceCertificatesStay) {
  Fixture f;
  // This has to come before cert.issue, and it also leaves the installation's own entries in the
  // store, which the last loop of this test goes through.
  ASSERT_TRUE(f.call("cert.authority_ensure", "{}").ok());
  // Two entries, so that one is deleted while still valid and the other after its revocation.
  for (const char* name : {"wiki", "decommissioned"}) {
    auto issued = f.call("cert.issue", argsText({{"name", name},
                                                 {"purpose", "server"},
                                                 {"names", boost::json::array{std::string(name) + ".example"}},
                                                 {"confirm", true}}));
    ASSERT_TRUE(issued.ok()) << issued.error().Text();
  }
  auto revoked = f.call("cert.revoke", R"({"name":"decommissioned","reason":"cessationOfOperation","confirm":true})");
  ASSERT_TRUE(revoked.ok()) << revoked.error().Text();
  for (const char* name : {"wiki", "decommissioned"}) {
    auto r = f.call("cert.delete", argsText({{"name", name}, {"confirm", name}}));
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().Text();
    EXPECT_TRUE(f.cd.store.Get(name).error().Is(certstore::ErrNotFound)) << name;
  }
  // Listed only after both issued entries are gone, so whatever remains should be the
  // installation's own; a leftover "wiki" would fail the prefix check below.
  auto listing = f.cd.store.List();
  ASSERT_TRUE(listing.ok());
  // An empty listing would let the loop below pass without checking anything.
  ASSERT_FALSE(listing->Entries.empty());
  for (const auto& e : listing->Entries) {
    ASSERT_TRUE(e.Name.starts_with("quorvane-")) << e.Name;
    auto r = f.call("cert.delete", argsText({{"name", e.Name}, {"confirm", e.Name}}));
    ASSERT_FALSE(r.ok());
    const rcd::Refusal* refusal = rcd::AsRefusal(r.error());
    ASSERT_NE(refusal, nullptr) << r.error().Text();
    EXPECT_EQ(refusal->ID, "kept-by-authority");
    // An entry with no service recorded is worded "its own service", one recorded for web "its web
    // service".
    const std::string service = e.Meta.Service.empty() ? "own" : e.Meta.Service;
    EXPECT_EQ(refusal->Reason, e.Name + " is the certificate this installation keeps for its " + service +
                                   " service; it is renewed here and is not deleted");
    EXPECT_TRUE(f.cd.store.Get(e.Name).ok());
  }
}

TEST(Delete, AnEntryMovedAsideButNotRemovedIsGoneAndTheJournalNamesWhatIsLeft) {
  Fixture f;
  f.keep("old");
  f.journal.clear();
  const std::string dir = f.cd.store.path("old");
  // A directory inside the entry that its owner cannot empty: the rename
  // aside works, removing the moved entry does not. Run as an unprivileged
  // owner, whom permissions bind.
  ASSERT_FALSE(fsutil::MkdirAll(dir + "/stuck", 0755));
  // File takes a path relative to the fixture's root, so the root's length is cut from the front:
  // with a root of /r, /r/store/old becomes /store/old. The file has to be written before the
  // chmod below closes the directory.
  f.root.File(dir.substr(f.root.path().size()) + "/stuck/file", "x");
  // Mode 0500 keeps read and search but drops write, and unlinking a file needs write permission
  // on the directory that holds it.
  ASSERT_EQ(chmod((dir + "/stuck").c_str(), 0500), 0);
  // Opens every directory above the store so that another user can reach it. The walk ends at a
  // path of four characters or fewer, such as /tmp, and a chmod that fails on the way is passed
  // over.
  for (std::string p = fsutil::Dir(f.cd.store.Dir); p.size() > 4; p = fsutil::Dir(p)) chmod(p.c_str(), 0755);
  // Permission bits do not hold root back, so under root the removal would succeed and the test
  // would show nothing. The tree is therefore handed to another owner first.
  if (geteuid() == 0) {
    // The owner of the store takes the authority's lock beside it, as the
    // delete does.
    const std::string pki = fsutil::Dir(f.cd.store.Dir);
    ASSERT_EQ(lchown(pki.c_str(), 65534, 65534), 0);
    // The lock file must exist by now, as lchown on a missing path fails the assertion.
    ASSERT_EQ(lchown((pki + "/.lock").c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown(f.cd.store.Dir.c_str(), 65534, 65534), 0);
    // The iterator yields what is inside the directory but not the directory itself, which is why
    // the store was given away on its own just above. lchown changes a link and not its target.
    for (const auto& e : std::filesystem::recursive_directory_iterator(f.cd.store.Dir)) {
      ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
  }

  // The outcome and the journal are folded into one string, and the checks below read that string
  // and the store on disk, never f.journal. A good run begins "deleted=true warning=left-behind",
  // with the journal lines after it.
  std::string out = testing::unprivileged([&f] {
    auto r = deleteCert(f.certs(), nullptr, {.Name = "old", .Confirm = "old"});
    std::string got =
        r.ok() ? "deleted=" + std::string(r->Deleted ? "true" : "false") : "error=" + r.error().Text();
    if (r.ok()) {
      for (const auto& w : r->Warnings) got += " warning=" + w.ID;
    }
    for (const auto& line : f.journal) got += "\n" + line;
    return got;
  });
  // Gone from the store: the reply is the deletion, and says what is left.
  ASSERT_TRUE(out.starts_with("deleted=true warning=left-behind\n")) << out;
  EXPECT_NE(out.find("outcome=done sha256="), std::string::npos) << out;
  EXPECT_NE(out.find("still holds its files, the private key among them"), std::string::npos) << out;
  // Only the start of the name given to the moved entry is matched; what follows the dash is left
  // open.
  EXPECT_NE(out.find("/.old.deleted-"), std::string::npos) << out;
  EXPECT_TRUE(f.cd.store.Get("old").error().Is(certstore::ErrNotFound));
}

// cert.delete and cert.import change the store as every change does, under
// the authority lock, so a renewal that holds it meets an entry whole or
// not at all and says what is so. While another holds the lock they wait,
// then fail saying nothing was changed, journalled so; once it is let go
// they go through.
TEST(StoreChanges, WaitForTheAuthorityLock) {
  using namespace std::chrono_literals;
  Fixture f;
  f.keep("old");
  // Nobody else uses this fresh fixture, so the lock can be had without waiting.
  auto held = pki::Lock(f.cd.authorityDir, 0ms);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  // Kept short because the two blocked calls below run one after the other and each may wait this
  // long.
  f.cd.authorityLockWait = 200ms;
  f.journal.clear();
  // The same arguments are used again once the lock is free, so success then shows that the lock
  // was all that stood in the way.
  const certArgs del{.Name = "old", .Confirm = "old"};
  const certArgs imp{.Name = "new", .Purpose = "server", .PEM = f.bundle()};
  std::vector<base::Error> errors;
  auto deleted = deleteCert(f.certs(), nullptr, del);
  ASSERT_FALSE(deleted.ok());
  // Errors are collected in the order of the calls, because the loop below pairs errors[i] with
  // journal[i].
  errors.push_back(deleted.error());
  auto imported = importCert(f.certs(), nullptr, imp);
  ASSERT_FALSE(imported.ok());
  errors.push_back(imported.error());
  // One journal line for each failed call; this also keeps the index into the journal within
  // range.
  ASSERT_EQ(f.journal.size(), errors.size());
  for (size_t i = 0; i < errors.size(); ++i) {
    const base::Error& err = errors[i];
    EXPECT_TRUE(err.Is(base::ErrUnchanged)) << err.Text();
    EXPECT_TRUE(err.Text().starts_with("the certificate authority is busy with another change (lock "))
        << err.Text();
    // The caller and the journal must be told the same thing: the detail is the returned error's
    // own text, quoted.
    EXPECT_TRUE(f.journal[i].ends_with("outcome=failed detail=" + base::Quote(err.Text()))) << f.journal[i];
  }
  // Checked while the lock is still held: the failed delete left "old" in place and the failed
  // import added no "new".
  EXPECT_TRUE(f.cd.store.Get("old").ok());
  EXPECT_TRUE(f.cd.store.Get("new").error().Is(certstore::ErrNotFound));

  (*held)();
  ASSERT_TRUE(deleteCert(f.certs(), nullptr, del).ok());
  ASSERT_TRUE(importCert(f.certs(), nullptr, imp).ok());
  EXPECT_TRUE(f.cd.store.Get("old").error().Is(certstore::ErrNotFound));
  EXPECT_TRUE(f.cd.store.Get("new").ok());
}

}  // namespace
}  // namespace tools::certs
