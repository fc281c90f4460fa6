/*
 * Drives Store against real files in a temporary directory and checks bytes, modes, inodes and
 * leftover names on disk as well as the values the calls return. The StoreTest fixture supplies an
 * authority, a store path and helpers that make a key, issue a leaf for it and add an entry; the
 * parameterised suites build on it, apart from the name rule, which needs no store. Normal
 * operations come first, then crashes, interrupted replacements and failed flushes, and last what
 * a replacement must carry over. Those later tests put a store into a known state, disturb it by
 * hand or by an injected fault, and then compare the entry with what was recorded before. A
 * base::Error tests true when it holds a failure, so ASSERT_FALSE(call) here asserts success, the
 * same as ASSERT_TRUE(call.ok()).
 */
#include "pki/certstore/store.h"

#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "internal/proc/run.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "pki/material.h"
#include "testsupport/crash.h"
#include "testsupport/nginx.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace certstore {
namespace {

namespace fs = std::filesystem;
using testsupport::Nginx;

// An authority in a temporary directory that issues server certificates.
class StoreTest : public ::testing::Test {
 protected:
  // Creates the authority but gives the store just a path: the certificates directory does not
  // exist until the first Add makes it, and several tests start from that missing directory.
  // ASSERT_TRUE in SetUp keeps a test body from running without an authority.
  void SetUp() override {
    auto a = pki::Create(tmp.Sub("pki/authority"), "host.example", {}, {}, made);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    authority = *a;
    store.Dir = tmp.Sub("pki/certificates");
  }

  // Returns a value, so it cannot use ASSERT_TRUE, which needs a void function; a failure is
  // recorded by EXPECT_TRUE and the result is dereferenced all the same.
  pki::Key newKey() {
    auto k = pki::NewServiceKey();
    EXPECT_TRUE(k.ok());
    return *k;
  }

  // The leaf is for the public half of key, so a caller decides by the key it passes whether the
  // leaf fits an entry. The common name serves as a marker: tests issue "renewed.example" or
  // "other.example" for a new leaf and read the name back to learn which certificate is in place.
  pki::Cert issue(const pki::Key& key, const std::string& name = "web.example") {
    auto c = authority.Issue(
        {.CommonName = name, .Names = {name, "127.0.0.1"}, .Purpose = pki::kPurposeServer, .PublicKey = key});
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return *c;
  }

  // Created is fixed so that meta.json can be compared byte for byte: 1767225600 seconds is
  // 2026-01-01T00:00:00Z, and the 500000000 nanoseconds come out as ".5". Renewed and Revoked stay
  // at the zero time.
  Meta meta() {
    Meta m;
    m.Purpose = pki::kPurposeServer;
    m.Source = "authority";
    m.Created = base::Time::FromUnix(1767225600, 500000000);
    return m;
  }

  // Adds name with a fresh key; gives the key.
  pki::Key add(const std::string& name) {
    // The same key goes into the leaf and into Add, so the entry starts with a matching pair; the
    // key is returned because a later Replace must bring a leaf for it.
    pki::Key key = newKey();
    auto e = store.Add(name, issue(key), authority.Chain(), meta(), key, made);
    EXPECT_TRUE(e.ok()) << e.error().Text();
    return key;
  }

  // Renews web for key, then puts snap back; check is called after each.
  void renewThenPutBack(const pki::Key& key, const Snapshot& snap,
                        const std::function<void(const char*)>& check) {
    // The renewal differs from the first certificate in its common name and its Renewed time, so a
    // Restore that did nothing could not pass for one that worked. The ASSERT macros here leave
    // this helper alone, not the test that calls it.
    Meta m = meta();
    m.Renewed = base::Time::Now();
    auto r = store.Replace("web", issue(key, "renewed.example"), authority.Chain(), m, made);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    check("replace");
    ASSERT_FALSE(store.Restore(snap, made));
    check("restore");
  }

  // Lists hidden names too, so comparing the result with {"web"} also proves that no working
  // directory was left. Sorted because directory_iterator gives no fixed order; it throws when the
  // store directory is missing, so call this after an Add.
  std::vector<std::string> storeDir() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(store.Dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first and therefore destroyed last, after the authority and the store whose paths lie
  // inside it.
  testsupport::TempDir tmp;
  pki::Authority authority;
  Store store;
  // What the store's changes made, for the tests that look.
  base::Made made;
};

// The mask 07777 drops the file type and keeps the permission bits with setuid, setgid and sticky,
// so an unexpected special bit fails a comparison too. It follows symbolic links, unlike statOf
// below.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whether two files hold the same bytes, asked of cmp(1).
bool same(const std::string& a, const std::string& b) {
  // cmp exits with 0 for equal files, 1 for different ones and more than 1 on trouble, so a
  // missing file counts as not the same.
  auto out = proc::Run({.argv = {testsupport::Program("cmp"), a, b}});
  return out.ok() && out->exit_code == 0;
}

// The case's name is kept apart from the value tested because gtest takes only letters, digits and
// underscores in a test name, and values such as "a/b" would not do.
struct NameCase {
  std::string name;
  std::string value;
  bool ok;
};

// Needs no fixture: CheckName looks at the string alone.
class Names : public ::testing::TestWithParam<NameCase> {};

// Checks the verdict for each value and, for a refused one, the whole message. The message quotes
// the value through QuoteN with a limit of 80, which the value of 100 characters exceeds. An empty
// value has a message of its own and is left to the EmptyName test.
TEST_P(Names, Rule) {
  const auto& c = GetParam();
  base::Error err = CheckName(c.value);
  EXPECT_EQ(err.ok(), c.ok) << err.Text();
  if (!c.ok && !c.value.empty()) {
    EXPECT_EQ(err.Text(), "name: " + base::QuoteN(c.value, 80) +
                              " is not a name; use at most 63 lower-case letters, digits, dot, underscore "
                              "and hyphen, starting with a letter or digit");
  }
}

// The length limit is tried on both sides, 63 accepted and 64 refused. The first character has a
// stricter rule than the rest: '.', '_' and '-' pass inside "web-1.a_b.2" but are refused in
// front, while a digit may lead.
INSTANTIATE_TEST_SUITE_P(
    Store, Names,
    ::testing::Values(NameCase{"len63", std::string(63, 'a'), true},
                      NameCase{"len64", std::string(64, 'a'), false}, NameCase{"mixed", "web-1.a_b.2", true},
                      NameCase{"digit_first", "1web", true}, NameCase{"double_dot", "a..b", false},
                      NameCase{"dot_first", ".a", false}, NameCase{"hyphen_first", "-a", false},
                      NameCase{"underscore_first", "_a", false}, NameCase{"capital", "A", false},
                      NameCase{"slash", "a/b", false}, NameCase{"space", "a b", false},
                      NameCase{"long_quoted_cut", std::string(100, 'X'), false}),
    [](const auto& info) { return info.param.name; });

// Also shows that Get checks the name before it looks at the disk: the store directory does not
// exist, yet the answer is about the name. The 10 characters compared are exactly `name: "A" `,
// with the space after the closing quote.
TEST(StoreNames, EmptyName) {
  EXPECT_EQ(CheckName("").Text(), "name: give the certificate a name");
  Store s{"/nonexistent"};
  EXPECT_EQ(s.Get("A").error().Text().substr(0, 10), "name: \"A\" ");
}

// Follows one entry from Add through reading, modes and file contents to a running server, so the
// files are proved usable by a program that knows nothing of the store.
TEST_F(StoreTest, AddedEntryServesThroughNginx) {
  pki::Key key = add("web");
  auto e = store.Get("web");
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(e->Name, "web");
  EXPECT_EQ(e->Dir, store.Dir + "/web");
  EXPECT_TRUE(e->KeyPresent);
  EXPECT_EQ(e->Chain, authority.Chain());
  EXPECT_EQ(e->Meta.Created, meta().Created);
  EXPECT_TRUE(pki::KeyMatches(e->Leaf, key));

  // The directories and the key are closed to others, while the four public files are 0644; within
  // a 0700 directory that wider mode does not yet let another user reach them.
  EXPECT_EQ(modeOf(store.Dir), 0700u);
  EXPECT_EQ(modeOf(e->Dir), 0700u);
  EXPECT_EQ(modeOf(e->Dir + "/key.pem"), 0600u);
  for (const char* f : {"cert.pem", "chain.pem", "fullchain.pem", "meta.json"})
    EXPECT_EQ(modeOf(e->Dir + "/" + f), 0644u) << f;
  // Nothing but the entry is left in the store.
  EXPECT_EQ(storeDir(), std::vector<std::string>{"web"});

  // The joined file is the leaf followed by the intermediate, in that order, because a server
  // sends its own certificate first. The root is not in it: a client must have that already.
  auto fullchain = fsutil::ReadFile(e->Dir + "/fullchain.pem");
  EXPECT_EQ(*fullchain, pki::CertPEM({e->Leaf, authority.Intermediate}));
  auto k = store.Key("web");
  ASSERT_TRUE(k.ok()) << k.error().Text();
  EXPECT_TRUE(pki::KeyMatches(e->Leaf, *k));

  testsupport::TempDir ngx;
  // nginx gets fullchain.pem and key.pem by their paths in the entry, just as a service's
  // configuration would name them.
  Nginx server(ngx.path(), e->Dir + "/fullchain.pem", e->Dir + "/key.pem");
  std::string out;
  ASSERT_TRUE(server.Test(&out)) << out;
  ASSERT_TRUE(server.Start(&out)) << out;
  // The chain nginx sends verifies to the root by itself.
  EXPECT_TRUE(server.Verify(authority.Dir + "/root.crt", "web.example", &out)) << out;
}

// Pins the exact text of meta.json: the order of the fields, the indent, the final newline, and
// which empty fields are written. An empty service and an absent acme block are left out, while
// times that were not set appear as year 1, the zero time.
TEST_F(StoreTest, NewEntryMetaJSON) {
  add("web");
  const std::string text = tmp.Read("pki/certificates/web/meta.json");
  EXPECT_EQ(text,
            "{\n"
            "  \"purpose\": \"server\",\n"
            "  \"source\": \"authority\",\n"
            "  \"created\": \"2026-01-01T00:00:00.5Z\",\n"
            "  \"renewed\": \"0001-01-01T00:00:00Z\",\n"
            "  \"revoked\": \"0001-01-01T00:00:00Z\"\n"
            "}\n");

  Meta m = meta();
  m.Service = "web";
  // DNSProvider, Names, LastError and both times are left at their defaults to show how each is
  // written.
  m.ACME = ACME{.Account = "default",
                .Provider = "le",
                .Directory = "https://acme.example/dir",
                .Challenge = "http-01"};
  ASSERT_TRUE(store.SetMeta("web", m, made).ok());
  const std::string withACME = tmp.Read("pki/certificates/web/meta.json");
  // Service, once set, lands between source and created, where json_fields lists it.
  EXPECT_NE(withACME.find("\"service\": \"web\",\n  \"created\""), std::string::npos) << withACME;
  // "names" follows "challenge" directly, so the empty dns_provider was skipped, and
  // "fallback_since" follows "last_attempt", so last_error was too. Empty names are still written,
  // as [].
  EXPECT_NE(withACME.find("    \"challenge\": \"http-01\",\n    \"names\": [],\n"
                          "    \"last_attempt\": \"0001-01-01T00:00:00Z\",\n"
                          "    \"fallback_since\": \"0001-01-01T00:00:00Z\"\n  }\n}\n"),
            std::string::npos)
      << withACME;
  // Reading back turns the year 1 text into a time for which IsZero holds, so a reader can go on
  // telling "never" from a date.
  auto back = store.Get("web");
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->Meta.ACME.has_value());
  EXPECT_EQ(back->Meta.ACME->Directory, "https://acme.example/dir");
  EXPECT_TRUE(back->Meta.ACME->LastAttempt.IsZero());
  EXPECT_TRUE(back->Meta.Renewed.IsZero());
}

// The second Add brings a key and leaf that fit each other, so the taken name is the one thing
// wrong with it.
TEST_F(StoreTest, AddRefusesATakenName) {
  add("web");
  pki::Key key = newKey();
  auto again = store.Add("web", issue(key), {}, meta(), key, made);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrExists));
  EXPECT_EQ(again.error().Text(), "a certificate by that name already exists: web");
}

// Six threads add the same name with different keys. Exactly one may win, the others must get
// ErrExists, and the losers' working directories must be gone.
TEST_F(StoreTest, ConcurrentAddsOfOneNameLeaveOneEntry) {
  std::vector<pki::Key> keys;
  std::vector<pki::Cert> leaves;
  // Keys and leaves are made before the threads start, so the threads do nothing but call Add and
  // overlap as much as possible.
  for (int i = 0; i < 6; ++i) {
    keys.push_back(newKey());
    leaves.push_back(issue(keys.back()));
  }
  std::vector<base::Error> errs(keys.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i) {
    // i is captured by value because the loop goes on changing it; each thread then writes only
    // its own element of errs, which needs no lock. For the winner e.error() is the absent error.
    threads.emplace_back([&, i] {
      auto e = store.Add("web", leaves[i], {}, meta(), keys[i], made);
      errs[i] = e.error();
    });
  }
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& err : errs) {
    if (err.ok()) {
      ++won;
    } else {
      EXPECT_TRUE(err.Is(ErrExists)) << err.Text();
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(storeDir(), std::vector<std::string>{"web"});
  // The entry is one writer's whole: its key belongs to its leaf.
  auto e = store.Get("web");
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(pki::KeyMatches(e->Leaf, *store.Key("web")));
}

// The first List runs before the store directory exists and must give an empty listing, not an
// error.
TEST_F(StoreTest, ListSortsAndReportsBrokenEntriesApart) {
  auto empty = store.List();
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_TRUE(empty->Entries.empty());
  EXPECT_TRUE(empty->Errors.empty());

  add("web");
  add("agents");
  add("broken");
  // JSON cut off in the middle makes an entry that exists but cannot be read: it belongs in
  // Errors, and must not keep agents and web from being listed.
  tmp.Write("pki/certificates/broken/meta.json", "{\"purpose\": ");
  // This and the next two are not entries at all: a hidden working directory, a plain file, and a
  // directory whose name CheckName refuses. They must show up neither in Entries nor in Errors.
  tmp.Mkdir("pki/certificates/.web.new-0011223344556677");
  tmp.Write("pki/certificates/file", "not an entry");
  tmp.Mkdir("pki/certificates/Upper");

  auto l = store.List();
  ASSERT_TRUE(l.ok()) << l.error().Text();
  std::vector<std::string> names;
  for (const auto& e : l->Entries) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"agents", "web"}));
  ASSERT_EQ(l->Errors.size(), 1u);
  ASSERT_TRUE(l->Errors.count("broken"));
  EXPECT_TRUE(l->Errors.at("broken").Text().starts_with("meta.json: ")) << l->Errors.at("broken").Text();
}

// cert.pem must hold exactly one certificate, so both two and none are refused, with the count in
// the message. A missing entry is a different error, ErrNotFound.
TEST_F(StoreTest, GetCountsTheLeafFile) {
  add("web");
  auto e = store.Get("web");
  tmp.Write("pki/certificates/web/cert.pem", pki::CertPEM({e->Leaf, e->Leaf}));
  EXPECT_EQ(store.Get("web").error().Text(), "cert.pem holds 2 certificates, not one");
  tmp.Write("pki/certificates/web/cert.pem", "");
  EXPECT_EQ(store.Get("web").error().Text(), "cert.pem holds 0 certificates, not one");

  auto missing = store.Get("nothing");
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(missing.error().Text(), "no certificate by that name: nothing");
}

// An empty pki::Key is how Add is told that the machine does not hold the key. The entry then has
// no key.pem, but chain.pem is written even when it is empty, so the file is there for a reader to
// open.
TEST_F(StoreTest, EntryWithoutKeyTakesAnyLeaf) {
  pki::Key first = newKey();
  auto e = store.Add("imported", issue(first), {}, meta(), pki::Key(), made);
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_FALSE(e->KeyPresent);
  EXPECT_TRUE(e->Chain.empty());
  EXPECT_FALSE(fs::exists(e->Dir + "/key.pem"));
  EXPECT_EQ(tmp.Read("pki/certificates/imported/chain.pem"), "");

  // With no key kept there is nothing for the new leaf to match, so a certificate for a different
  // key is accepted, and Replace must not create a key.pem on the way.
  pki::Key other = newKey();
  auto r = store.Replace("imported", issue(other, "other.example"), authority.Chain(), meta(), made);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(pki::CommonName(r->Leaf), "other.example");
  EXPECT_FALSE(fs::exists(e->Dir + "/key.pem"));
}

// Copies all five files first and compares them after the refusal. The Renewed time set below
// would show up in meta.json if the refused call had written anything.
TEST_F(StoreTest, ReplaceWithAnotherKeysCertificateChangesNothing) {
  add("web");
  const std::string dir = store.path("web");
  const std::vector<std::string> files = {"cert.pem", "chain.pem", "fullchain.pem", "key.pem", "meta.json"};
  tmp.Mkdir("before");
  for (const auto& f : files) fs::copy_file(dir + "/" + f, tmp.Sub("before/" + f));

  Meta m = meta();
  m.Renewed = base::Time::Now();
  auto r = store.Replace("web", issue(newKey()), authority.Chain(), m, made);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "the new certificate is not for the key this entry keeps");
  for (const auto& f : files) EXPECT_TRUE(same(dir + "/" + f, tmp.Sub("before/" + f))) << f;
}

// A snapshot holds four files and leaves key.pem out; after a Replace, Restore must bring those
// four back byte for byte.
TEST_F(StoreTest, RestoreGivesBackTheFilesBeforeAReplace) {
  pki::Key key = add("web");
  const std::string dir = store.path("web");
  auto snap = store.Snapshot("web");
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  EXPECT_EQ(snap->Files.size(), 4u);
  EXPECT_FALSE(snap->Files.count("key.pem"));
  tmp.Mkdir("before");
  for (const char* f : {"cert.pem", "chain.pem", "fullchain.pem", "meta.json"})
    fs::copy_file(dir + "/" + f, tmp.Sub(std::string("before/") + f));

  Meta m = meta();
  m.Renewed = base::Time::Now();
  auto r = store.Replace("web", issue(key, "renewed.example"), authority.Chain(), m, made);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Guards the check that follows: if Replace had left cert.pem as it was, the comparison after
  // Restore would prove nothing.
  EXPECT_FALSE(same(dir + "/cert.pem", tmp.Sub("before/cert.pem")));

  ASSERT_TRUE(store.Restore(*snap, made).ok());
  for (const char* f : {"cert.pem", "chain.pem", "fullchain.pem", "meta.json"})
    EXPECT_TRUE(same(dir + "/" + f, tmp.Sub(std::string("before/") + f))) << f;

  // A snapshot that lacks one of its files is refused as a whole, with the missing file named,
  // since an entry with only three of them back would mix two certificates.
  certstore::Snapshot partial = *snap;
  partial.Files.erase("fullchain.pem");
  EXPECT_EQ(store.Restore(partial, made).Text(), "the snapshot of web has no fullchain.pem");
  // For an entry that does not exist, Snapshot's error carries the system's ENOENT, which a caller
  // can ask for through Errno.
  auto gone = store.Snapshot("nothing");
  EXPECT_EQ(gone.error().Errno(), ENOENT);
}

// A copy is put back only over the key it was taken with: an entry made
// again under its name with another key (or, kept without a key, for
// another key) keeps its own certificate, which stays with its key.
struct RestoreCase {
  // Used as the test's name, so letters and digits only.
  std::string name;
  // Whether the entry keeps its private key; without one, the key its certificate is for decides
  // instead.
  bool withKey = true;
  bool madeAgain = false;  // deleted and added again for another key
  // What is expected of Restore: true when it must succeed, false when it must answer ErrOtherKey.
  bool putBack = true;

  friend void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }
};

// Joins the StoreTest fixture with the case parameter, so each case starts with its own authority
// and an empty store.
class RestoreOverTheKey : public StoreTest, public ::testing::WithParamInterface<RestoreCase> {};

// Takes a snapshot, then either renews the entry for the same key or deletes it and adds it again
// for another, and tries to put the snapshot back.
TEST_P(RestoreOverTheKey, OnlyTheKeyTheCopyWasTakenWith) {
  const RestoreCase& c = GetParam();
  const pki::Key key = newKey();
  ASSERT_TRUE(store.Add("web", issue(key), authority.Chain(), meta(), c.withKey ? key : pki::Key(), made).ok());
  auto snap = store.Snapshot("web");
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  if (c.madeAgain) {
    ASSERT_FALSE(store.Delete("web", made));
    const pki::Key other = newKey();
    auto again = store.Add("web", issue(other, "again.example"), authority.Chain(), meta(),
                           c.withKey ? other : pki::Key(), made);
    ASSERT_TRUE(again.ok()) << again.error().Text();
  } else {
    ASSERT_TRUE(store.Replace("web", issue(key, "renewed.example"), authority.Chain(), meta(), made).ok());
  }
  // Read after the entry was changed and before Restore, so that a refused Restore can be shown to
  // have left the newer certificate in place.
  const std::string now = *fsutil::ReadFile(store.path("web") + "/cert.pem");

  base::Error err = store.Restore(*snap, made);
  if (c.putBack) {
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(*fsutil::ReadFile(store.path("web") + "/cert.pem"), snap->Files.at(kCertFile));
  } else {
    ASSERT_TRUE(err.Is(ErrOtherKey)) << err.Text();
    EXPECT_EQ(err.Text(), "the certificate to put back is for another key than the entry keeps now: web");
    EXPECT_EQ(*fsutil::ReadFile(store.path("web") + "/cert.pem"), now);
  }
  // An entry kept without a key has no key.pem for store.Key to read, so the pairing is checked
  // only where there is one.
  if (c.withKey) {
    auto e = store.Get("web");
    auto k = store.Key("web");
    ASSERT_TRUE(e.ok() && k.ok());
    EXPECT_TRUE(pki::KeyMatches(e->Leaf, *k)) << "the certificate is parted from its key";
  }
}

// Covers both settings of withKey against both of madeAgain. Fields not named keep the defaults of
// RestoreCase, so "Renewed" alone means: with a key, not made again, put back.
INSTANTIATE_TEST_SUITE_P(
    StoreTest, RestoreOverTheKey,
    ::testing::Values(RestoreCase{.name = "Renewed"},
                      RestoreCase{.name = "MadeAgainWithAnotherKey", .madeAgain = true, .putBack = false},
                      RestoreCase{.name = "KeptWithoutAKeyRenewed", .withKey = false},
                      RestoreCase{.name = "KeptWithoutAKeyMadeAgain",
                                  .withKey = false,
                                  .madeAgain = true,
                                  .putBack = false}),
    [](const auto& info) { return info.param.name; });

// Mode 0640 lets only the group read the key, and that is already enough for a refusal. The
// message gives the path, the mode found and the mode wanted.
TEST_F(StoreTest, KeyReadableByOthersIsRefused) {
  add("web");
  const std::string keyPath = store.path("web") + "/key.pem";
  ASSERT_EQ(::chmod(keyPath.c_str(), 0640), 0);
  EXPECT_EQ(store.Key("web").error().Text(), keyPath + " is readable by others (mode 0640); it must be 0600");
  // Replace reads the key it must keep, so it refuses as well.
  EXPECT_FALSE(store.Replace("web", issue(newKey()), {}, meta(), made).ok());
}

// The first Delete runs before the store directory exists and still answers ErrNotFound. After a
// successful Delete the name must be free again, with nothing hidden left under it.
TEST_F(StoreTest, DeleteThenAddAgain) {
  EXPECT_TRUE(store.Delete("web", made).Is(ErrNotFound));
  add("web");
  ASSERT_TRUE(store.Delete("web", made).ok());
  EXPECT_TRUE(storeDir().empty());
  EXPECT_TRUE(store.Get("web").error().Is(ErrNotFound));
  add("web");
  EXPECT_TRUE(store.Get("web").ok());
  EXPECT_TRUE(store.SetMeta("nothing", meta(), made).Is(ErrNotFound));
}

// A store directory that is missing counts as available, because the first Add makes it; a plain
// file at its path does not.
TEST_F(StoreTest, Available) {
  EXPECT_TRUE(store.Available().ok());
  tmp.Write("pki/certificates", "a file");
  EXPECT_EQ(store.Available().Text(), store.Dir + " is not a directory");
}

// The entry's files a crash may not mix, by name.
std::map<std::string, std::string> entryFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const char* f : {kCertFile, kChainFile, kFullchainFile, kMetaFile, kKeyFile, "dhparam.pem"}) {
    auto data = fsutil::ReadFile(fsutil::Join(dir, f));
    // A file that cannot be read is recorded by its error text in angle brackets, so a missing
    // key.pem or dhparam.pem makes two maps differ instead of going unnoticed.
    out[f] = data.ok() ? *data : "<" + data.error().Text() + ">";
  }
  return out;
}

// Hidden names left in the store directory.
std::vector<std::string> hiddenIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(".")) out.push_back(n);
  }
  return out;
}

// A crash at any step of Replace and of Restore leaves, once the store is
// settled, the entry wholly old or wholly new, its key and an operator's
// file unchanged and no hidden directory behind.
TEST_F(StoreTest, ReplaceAndRestoreAreWholeAtEveryCrash) {
  // Records the entry's files before and after one undisturbed Replace, then repeats the operation
  // with a crash at one step after another. After each crash Settle runs, and the files must equal
  // one of the two recorded states exactly.
  const pki::Key key = add("web");
  tmp.Write("pki/certificates/web/dhparam.pem", "kept by the operator\n");
  const auto before = entryFiles(store.path("web"));
  auto snap = store.Snapshot("web");
  ASSERT_TRUE(snap.ok());
  // The leaf and the Renewed time (1767312000, a day after the fixture's base date) are fixed once
  // and reused, so each repeated Replace writes the same bytes and can be compared with the
  // recorded state.
  const pki::Cert next = issue(key, "next.example");
  Meta renewed = meta();
  renewed.Renewed = base::Time::FromUnix(1767312000);
  auto replaced = store.Replace("web", next, authority.ChainAt(base::Time::Now()), renewed, made);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Text();
  const auto after = entryFiles(store.path("web"));
  // Holds the renewed files, which the restore sweep needs to get back to its starting state.
  auto restoreSnap = store.Snapshot("web");
  ASSERT_TRUE(restoreSnap.ok());
  // Shows that Restore gives back the recorded files exactly, which the sweeps below rely on
  // whenever they reset the entry.
  ASSERT_FALSE(store.Restore(*snap, made));
  ASSERT_EQ(entryFiles(store.path("web")), before);

  struct Op {
    const char* name;
    std::function<base::Error()> run;
    // The entry's files when the operation starts and when it is done.
    std::map<std::string, std::string> from, to;
  };
  const Op ops[] = {
      {"replace",
       [&] {
         auto r = store.Replace("web", next, authority.ChainAt(base::Time::Now()), renewed, made);
         return r.ok() ? base::Error() : r.error();
       },
       before, after},
      {"restore", [&] { return store.Restore(*snap, made); }, after, before},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    // Brings the entry to the state the operation starts from: the old files for "replace", the
    // renewed ones for "restore". The name is compared as a std::string because comparing two char
    // pointers would compare addresses.
    ASSERT_FALSE(store.Restore(op.name == std::string("replace") ? *snap : *restoreSnap, made));
    int mixed = 0;
    // The second function runs after each run of op, whether it was stopped or finished. An ASSERT
    // failing in it leaves just that call, not the test, so mixed is counted here and checked once
    // more at the end.
    auto swept = testsupport::SweepCrashes(op.run, [&](const testsupport::CrashRun& run) {
      SCOPED_TRACE(run.killed_at);
      if (run.finished) {
        EXPECT_EQ(run.error, "");
      }
      // A crash may leave the entry set aside under a hidden name, so the files can be judged only
      // after Settle has put it back and removed the working directories.
      ASSERT_FALSE(store.Settle());
      const auto now = entryFiles(store.path("web"));
      if (now != op.from && now != op.to) ++mixed;
      EXPECT_TRUE(now == op.from || now == op.to) << "the entry is neither the old nor the new one";
      EXPECT_EQ(hiddenIn(store.Dir), std::vector<std::string>{});
      // Resets the entry for the next crash point, since this run may have ended in either state.
      ASSERT_FALSE(store.Restore(op.name == std::string("replace") ? *snap : *restoreSnap, made));
    });
    ASSERT_TRUE(swept.ok()) << swept.error().Text();
    // The two renames and the files of the working copy, at least.
    EXPECT_GE(*swept, 7);
    EXPECT_EQ(mixed, 0);
  }
}

// Each state a crash leaves is settled on its own: set aside and not yet
// replaced goes back, leftovers go, and another live process's working
// directory stays.
TEST_F(StoreTest, SettleSettlesEachLeftover) {
  // Builds by hand, in one store, each kind of leftover that Settle knows, then checks the
  // sentences it reports, the files put back and the names that remain.
  add("web");
  add("api");
  add("app");
  const auto web = entryFiles(store.path("web"));
  const auto app = entryFiles(store.path("app"));
  // The number before the hyphen is the maker's process id. 999999999 is above the highest id
  // Linux gives out (4194304), so this maker can never be found running.
  const std::string dead = "999999999-0011223344556677";
  // Set aside by an earlier process that had this process's id (after a
  // reboot the agent often gets its old one): its start was another.
  const std::string earlier = std::to_string(::getpid()) + "-s0123456789ab-8899aabbccddeeff";
  fs::rename(store.path("app"), store.Dir + "/.app.old-" + earlier);
  // Carries this process's own id and no start, so Settle must take its maker for still running
  // and leave the directory alone.
  const std::string live = std::to_string(::getpid()) + "-8899aabbccddeeff";
  // web is crashed at its worst point: the old directory is set aside and the half-written new one
  // is beside it. The old one must go back and the new one be removed, not the other way round.
  fs::rename(store.path("web"), store.Dir + "/.web.old-" + dead);
  tmp.Write("pki/certificates/.web.next-" + dead + "/cert.pem", "half");
  // api itself is in place, so this old copy is a mere leftover and is removed, unlike those of
  // app and web, which are the only copies left.
  tmp.Write("pki/certificates/.api.old-" + dead + "/cert.pem", "leftover");
  tmp.Write("pki/certificates/.gone.deleted-" + dead + "/gone/key.pem", "key");
  tmp.Write("pki/certificates/.new.new-" + dead + "/key.pem", "key");
  // A temporary file inside an entry: Settle must remove it and keep the entry around it.
  tmp.Write("pki/certificates/api/.meta.json.tmp-" + dead, "{");
  tmp.Write("pki/certificates/.mine.new-" + live + "/key.pem", "key");
  tmp.Write(std::string("pki/certificates/") + kOwedDir + "/.web.new-" + dead + "/cert.pem", "half");
  tmp.Write(std::string("pki/certificates/") + kOwedDir + "/.api.deleted-" + dead + "/api/cert.pem", "x");
  std::vector<std::string> done;
  ASSERT_FALSE(store.Settle(&done));
  // The order is part of the check: first the hidden names of the store directory, sorted, so
  // .api.old comes before .app.old and .web.next before .web.old; then the temporary files inside
  // entries; then the journal's own leftovers, sorted again.
  EXPECT_EQ(
      done,
      (std::vector<std::string>{
          "removed " + store.Dir + "/.api.old-" + dead + ", left by an interrupted change of the store",
          "put back " + store.path("app") + ", which an interrupted replacement had set aside",
          "removed " + store.Dir + "/.gone.deleted-" + dead + ", left by an interrupted change of the store",
          "removed " + store.Dir + "/.new.new-" + dead + ", left by an interrupted change of the store",
          "removed " + store.Dir + "/.web.next-" + dead + ", left by an interrupted change of the store",
          "put back " + store.path("web") + ", which an interrupted replacement had set aside",
          "removed the temporary files an interrupted write left in " + store.path("api"),
          "removed " + store.Dir + "/" + kOwedDir + "/.api.deleted-" + dead +
              ", left by an interrupted change of the store's reload journal",
          "removed " + store.Dir + "/" + kOwedDir + "/.web.new-" + dead +
              ", left by an interrupted change of the store's reload journal"}));
  EXPECT_EQ(entryFiles(store.path("web")), web);
  EXPECT_EQ(entryFiles(store.path("app")), app);
  auto hidden = hiddenIn(store.Dir);
  std::sort(hidden.begin(), hidden.end());
  // What remains is the live maker's directory and the journal's directory itself, which is hidden
  // but no leftover.
  EXPECT_EQ(hidden, (std::vector<std::string>{".mine.new-" + live, kOwedDir}));
  EXPECT_EQ(hiddenIn(store.Dir + "/" + kOwedDir), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(store.path("api") + "/.meta.json.tmp-" + dead));
  auto listing = store.List();
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(listing->Entries.size(), 3u);
  EXPECT_TRUE(listing->Errors.empty());
  // A second Settle must find nothing to do. The live maker's directory is still there, so this
  // also shows that a directory left alone is not reported.
  done.clear();
  ASSERT_FALSE(store.Settle(&done));
  EXPECT_EQ(done, std::vector<std::string>{});
}

// An entry caught between the two renames of its replacement is named by
// every read, whoever is replacing it, never taken for missing; settling
// puts it back once its maker is gone.
TEST_F(StoreTest, AnEntryBeingReplacedIsNamedNotMissing) {
  add("web");
  add("api");
  const auto web = entryFiles(store.path("web"));
  // The same interrupted state is tried with two makers: this process, which runs, and an id that
  // no process can have.
  for (const std::string& maker : {std::to_string(::getpid()), std::string("999999999")}) {
    SCOPED_TRACE(maker);
    const std::string aside = store.Dir + "/.web.old-" + maker + "-0011223344556677";
    // Imitates the moment between the two renames: web's only directory now has a hidden name and
    // nothing stands at its own path.
    fs::rename(store.path("web"), aside);
    auto listing = store.List();
    ASSERT_TRUE(listing.ok()) << listing.error().Text();
    ASSERT_EQ(listing->Entries.size(), 1u);
    EXPECT_EQ(listing->Entries[0].Name, "api");
    // Only a change whose maker is gone is the tool's to settle.
    const bool alive = maker == std::to_string(::getpid());
    const std::string why = alive ? "being changed by process " + maker
                                  : "interrupted: run cert.authority_ensure to settle it";
    // The entry is counted among the errors by its own name, so someone reading the listing sees
    // that it exists and why it cannot be read.
    ASSERT_EQ(listing->Errors.count("web"), 1u);
    EXPECT_EQ(listing->Errors.at("web").Text(), why);
    auto got = store.Get("web");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrChanging));
    EXPECT_FALSE(got.error().Is(ErrNotFound));
    EXPECT_EQ(got.error().Text(), why);
    auto changing = changingEntries(store.Dir);
    ASSERT_TRUE(changing.ok());
    ASSERT_EQ(changing->size(), 1u);
    EXPECT_EQ((*changing)[0].Name, "web");
    // Pid tells the two situations apart: the running maker's id, or 0 when nobody is left to
    // finish the change.
    EXPECT_EQ((*changing)[0].Pid, alive ? ::getpid() : 0);

    // Settle succeeds in both rounds but acts in only one. With a live maker it must not touch the
    // directory, so the test renames it back itself and the next round starts from a whole entry.
    ASSERT_FALSE(store.Settle());
    // Its maker still runs: the entry is its to finish.
    if (maker == std::to_string(::getpid())) {
      EXPECT_TRUE(fs::exists(aside));
      fs::rename(aside, store.path("web"));
    } else {
      EXPECT_FALSE(fs::exists(aside));
    }
    EXPECT_EQ(entryFiles(store.path("web")), web);
    EXPECT_TRUE(store.Get("web").ok());
  }
  // Only the entry that is missing counts: a set-aside copy beside the
  // replacement in place is a leftover, not a change under way.
  tmp.Write("pki/certificates/.api.old-999999999-0011223344556677/cert.pem", "old");
  auto listing = store.List();
  ASSERT_TRUE(listing.ok());
  EXPECT_TRUE(listing->Errors.empty());
}

// A failed flush of the directory a change lands in, after the rename or
// removal that makes it, leaves the change standing and says so: the call
// answers success, names its change, and carries the one "unflushed"
// warning; a repeat finds what was done. One that fails before it (in the
// working directory) takes everything back and is the call's error.
TEST_F(StoreTest, AFailedFlushAfterTheChangeIsAWarningBeforeItAFailure) {
  // The store directory is made beforehand, so the Add in the first step finds it there.
  ASSERT_FALSE(fsutil::MkdirAll(store.Dir, 0700));
  pki::Key key = newKey();
  // A lambda that returns a value cannot use ASSERT_TRUE, so a failed snapshot is recorded and an
  // empty one returned.
  auto snap = [&]() -> Snapshot {
    auto s = store.Snapshot("web");
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : Snapshot{};
  };
  // Filled by the first step once its entry is in place and used by the "restore" step, so the
  // order of the steps matters.
  Snapshot before;
  struct Step {
    std::string name;
    std::string dir;  // the directory whose flush fails
    std::function<base::Error(base::Made&)> run;
    std::function<void()> done;  // what must hold after it
  };
  // Each step works on what the one before it left: the entry is added, renewed, put back, marked
  // revoked and finally deleted. The directory to fail is the one in which the change becomes
  // visible: the store directory for whole-entry renames, the entry's own for SetMeta, which
  // replaces a single file there.
  const std::vector<Step> steps = {
      {"add", store.Dir,
       [&](base::Made& m) {
         auto e = store.Add("web", issue(key), authority.Chain(), meta(), key, m);
         if (e.ok()) {
           EXPECT_EQ(e->Name, "web");
         }
         return e.error();
       },
       [&] {
         EXPECT_TRUE(store.Get("web").ok());
         EXPECT_TRUE(store.Add("web", issue(key), authority.Chain(), meta(), key, made).error().Is(ErrExists));
         before = snap();
       }},
      {"replace", store.Dir,
       [&](base::Made& m) {
         auto r = store.Replace("web", issue(key, "renewed.example"), authority.Chain(), meta(), m);
         if (r.ok()) {
           EXPECT_EQ(pki::CommonName(r->Leaf), "renewed.example");
         }
         return r.error();
       },
       [&] { EXPECT_EQ(pki::CommonName(store.Get("web")->Leaf), "renewed.example"); }},
      {"restore", store.Dir, [&](base::Made& m) { return store.Restore(before, m); },
       [&] { EXPECT_EQ(pki::CommonName(store.Get("web")->Leaf), "web.example"); }},
      {"meta", store.path("web"),
       [&](base::Made& m) {
         Meta revoked = meta();
         revoked.Revoked = base::Time::FromUnix(1767225600, 0);
         return store.SetMeta("web", revoked, m);
       },
       [&] { EXPECT_FALSE(store.Get("web")->Meta.Revoked.IsZero()); }},
      {"delete", store.Dir, [&](base::Made& m) { return store.Delete("web", m); },
       [&] {
         EXPECT_TRUE(store.Get("web").error().Is(ErrNotFound));
         EXPECT_TRUE(store.Delete("web", made).Is(ErrNotFound));
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    base::Made m;
    {
      // The block limits the fault to the step itself: it is over before done() looks at the store
      // and makes further calls.
      fsutil::testing::DirFlushFault fault(1, step.dir);
      base::Error err = step.run(m);
      ASSERT_FALSE(err) << err.Text();
    }
    // One change and one warning together are what tells "made, but perhaps not durable" apart
    // from a failure, which would have left both lists empty.
    EXPECT_EQ(m.Changes.size(), 1u);
    ASSERT_EQ(m.Warnings.size(), 1u);
    EXPECT_EQ(m.Warnings[0].ID.Name(), "unflushed");
    EXPECT_TRUE(m.Warnings[0].Err.Is(base::ErrUnflushed));
    EXPECT_EQ(m.Warnings[0].Text(), "the change was made, but the directory " + step.dir +
                                        " could not be flushed to disk: input/output error; it may not survive a "
                                        "crash");
    step.done();
  }

  // The first flush of an Add is the working directory's, before the
  // rename: nothing is left, not even the working directory.
  {
    base::Made m;
    // No directory is named, so the first directory flush of any kind fails.
    fsutil::testing::DirFlushFault fault(1);
    auto e = store.Add("api", issue(key), authority.Chain(), meta(), key, m);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(m.Empty());
    EXPECT_NE(e.error().Text().find("could not be flushed to disk: input/output error"), std::string::npos)
        << e.error().Text();
  }
  // The store is empty because the last step above deleted web, so a single name here would be
  // something the failed Add left behind.
  EXPECT_EQ(fsutil::List(store.Dir).value(), std::vector<std::string>{});
  EXPECT_TRUE(store.Add("api", issue(key), authority.Chain(), meta(), key, made).ok());
}

// A store directory that cannot be listed is the caller's error: an entry
// found missing is then neither "not found" nor free to add.
TEST_F(StoreTest, AnUnlistableStoreIsAnErrorNotAMissingEntry) {
  // A plain file stands where the store directory should be, so nothing can be said about which
  // entries exist. Get, Delete and Add must each pass that error on: "not found" would be a guess,
  // and an Add that took the name for free would be acting on one.
  tmp.Write("pki/certificates", "not a directory");
  const std::string want = "open " + store.Dir + ": not a directory";
  auto got = store.Get("web");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), want);
  EXPECT_EQ(store.Delete("web", made).Text(), want);
  pki::Key key = newKey();
  auto added = store.Add("web", issue(key), authority.Chain(), meta(), key, made);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().Text(), want);
}

// Uses lstat, so a symbolic link is described itself and not its target; the tests below compare
// the link's own inode.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Replace and Restore keep key.pem itself (its inode, owner and mode) and
// the owners and modes an operator gave the entry directory and its files.
TEST_F(StoreTest, ReplaceAndRestoreKeepTheKeyAndTheOwners) {
  // chown to another user takes root, so elsewhere the test is skipped, not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user takes root";
  const pki::Key key = add("web");
  const std::string dir = store.path("web");
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 65534;
  ASSERT_EQ(::chown((dir + "/key.pem").c_str(), kUser, kGroup), 0);
  // Unlike the rest, the key is made stricter than what Add gives it: 0400 instead of 0600. Key
  // must still accept it, and Replace must not widen it.
  ASSERT_EQ(::chmod((dir + "/key.pem").c_str(), 0400), 0);
  ASSERT_EQ(::chown(dir.c_str(), 0, kGroup), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  ASSERT_EQ(::chown((dir + "/fullchain.pem").c_str(), kUser, kGroup), 0);
  ASSERT_EQ(::chmod((dir + "/fullchain.pem").c_str(), 0640), 0);
  // Taken after the changes of owner and mode; its inode number is the reference that tells the
  // same file from a copy.
  const struct stat keyBefore = statOf(dir + "/key.pem");
  auto snap = store.Snapshot("web");
  ASSERT_TRUE(snap.ok());

  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    const struct stat k = statOf(dir + "/key.pem");
    // An equal inode proves that key.pem was carried over as a link to the same file and its bytes
    // never written again. The link count of 1 further down proves that the old directory, which
    // held the other link, is gone.
    EXPECT_EQ(k.st_ino, keyBefore.st_ino);
    EXPECT_EQ(k.st_uid, kUser);
    EXPECT_EQ(k.st_gid, kGroup);
    EXPECT_EQ(k.st_mode & 07777, 0400u);
    EXPECT_EQ(k.st_nlink, 1u) << "a working copy's link to the key is left";
    const struct stat d = statOf(dir);
    EXPECT_EQ(d.st_uid, 0u);
    EXPECT_EQ(d.st_gid, kGroup);
    EXPECT_EQ(d.st_mode & 07777, 0750u);
    const struct stat f = statOf(dir + "/fullchain.pem");
    EXPECT_EQ(f.st_uid, kUser);
    EXPECT_EQ(f.st_mode & 07777, 0640u);
    // cert.pem was not touched above, so it shows that each file takes its mode from the one it
    // replaces: fullchain.pem stays 0640 beside it.
    EXPECT_EQ(modeOf(dir + "/cert.pem"), 0644u);
    auto k2 = store.Key("web");
    ASSERT_TRUE(k2.ok()) << k2.error().Text();
    EXPECT_TRUE(pki::KeyMatches(store.Get("web")->Leaf, *k2));
  };
  renewThenPutBack(key, *snap, check);
}

// What else an operator keeps in an entry (a file, a hidden one, a link, a
// directory of files) comes through Replace and Restore as it was: the same
// files, the same link, the directory with its mode. The one writer's
// temporaries are no part of the entry and stay behind.
struct KeptCase {
  std::string name;
  std::string path;  // under the entry
  // Decides how the test creates the item: a plain file, a symbolic link, or a directory with one
  // file in it.
  enum Kind { kFile, kLink, kDir } kind = kFile;
  // False for a name that a replacement must leave behind.
  bool kept = true;

  friend void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }
};

// The fixture again gives each case a fresh store, so one item at a time lies in the entry.
class KeepsTheRest : public StoreTest, public ::testing::WithParamInterface<KeptCase> {};

// Puts the item into the entry, remembers its inode and mode, and checks it after a Replace and
// again after a Restore.
TEST_P(KeepsTheRest, ThroughReplaceAndRestore) {
  const KeptCase& c = GetParam();
  const pki::Key key = add("web");
  const std::string dir = store.path("web");
  const std::string at = dir + "/" + c.path;
  // What is compared afterwards: a non-directory itself, or the file a
  // directory holds.
  std::string file = at;
  switch (c.kind) {
    case KeptCase::kFile:
      tmp.Write("pki/certificates/web/" + c.path, "kept by the operator\n", 0640);
      break;
    case KeptCase::kLink:
      // The target need not exist: the link is examined with lstat and read_symlink, neither of
      // which follows it.
      ASSERT_EQ(::symlink("/etc/ssl/ocsp.der", at.c_str()), 0);
      break;
    case KeptCase::kDir:
      tmp.Write("pki/certificates/web/" + c.path + "/inside.txt", "kept by the operator\n", 0640);
      ASSERT_EQ(::chmod(at.c_str(), 0750), 0);
      // For a directory, the file inside it is what gets compared by inode and content; the
      // directory itself is checked for its mode alone.
      file = at + "/inside.txt";
      break;
  }
  const struct stat before = statOf(file);
  auto snap = store.Snapshot("web");
  ASSERT_TRUE(snap.ok());

  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    struct stat st {};
    // lstat has to fail here: the item must be gone after the first replacement and stay gone
    // after the Restore.
    if (!c.kept) {
      EXPECT_NE(::lstat(at.c_str(), &st), 0) << at << " came along";
      return;
    }
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file << " is gone";
    // The same inode and a link count of 1 mean that the operator's file itself came along and
    // that the old directory no longer holds it.
    EXPECT_EQ(st.st_ino, before.st_ino);
    EXPECT_EQ(st.st_mode, before.st_mode);
    EXPECT_EQ(st.st_nlink, 1u) << "a working copy's link is left";
    if (c.kind == KeptCase::kLink) {
      EXPECT_EQ(fs::read_symlink(at), "/etc/ssl/ocsp.der");
    } else {
      EXPECT_EQ(*fsutil::ReadFile(file), "kept by the operator\n");
    }
    if (c.kind == KeptCase::kDir) {
      EXPECT_EQ(modeOf(at), 0750u);
    }
  };
  renewThenPutBack(key, *snap, check);
  // Confirms that Restore really took place; otherwise the item could have survived simply because
  // nothing was changed.
  EXPECT_EQ(*fsutil::ReadFile(dir + "/cert.pem"), snap->Files.at(kCertFile));
}

// .htpasswd and the writer's temporary both start with a dot, but only the second is dropped, so a
// leading dot is not the rule. The temporary's name has the form .cert.pem.tmp-<process id>-1,
// with the id of a process that has ended.
INSTANTIATE_TEST_SUITE_P(
    StoreTest, KeepsTheRest,
    ::testing::Values(KeptCase{.name = "AFile", .path = "dhparam.pem"},
                      KeptCase{.name = "AHiddenFile", .path = ".htpasswd"},
                      KeptCase{.name = "ALink", .path = "ocsp.der", .kind = KeptCase::kLink},
                      KeptCase{.name = "ADirectory", .path = "extra", .kind = KeptCase::kDir},
                      KeptCase{.name = "AWritersTemporary",
                               .path = ".cert.pem.tmp-" + std::to_string(testsupport::EndedPid()) + "-1",
                               .kept = false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace certstore
