#include "host/truststore/reading.h"
#include "internal/fsutil/watch.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/truststore/testing/certs.h"
#include "testsupport/tempdir.h"

namespace truststore {
namespace {

namespace fs = std::filesystem;
using testing::CA;
using testing::Make;
using testing::Root;

// Sets the modification time of every file, link and directory under the
// root to at, so no time is recent enough to keep a reading from being
// reused.
void age(const Root& root, timespec at) { testsupport::AgeTree(root.path(), at); }

// Overwrites the file in place (same inode) with as many bytes of filler.
void rewriteSameSize(const std::string& path) {
  auto size = fs::file_size(path);
  std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary);
  out << std::string(size, '#');
}

// Reads the store and says whether the reading is kept: the next Current
// reads nothing and gives the same reading.
bool keptAfterReading(const Store& store) {
  auto first = store.Current();
  const uint64_t reads = StoreReads();
  return store.Current().get() == first.get() && StoreReads() == reads;
}

std::set<std::string> files(const Reading& s) {
  std::set<std::string> out;
  for (const auto& a : s.listing->Trusted) out.insert(a.File + " " + a.Cert.CommonName());
  return out;
}

constexpr timespec kOld = {1700000000, 0};

// Trusts' answer as text, so a failure shows the error.
std::string answer(const base::Result<bool>& r) {
  if (!r.ok()) return "error: " + r.error().Text();
  return *r ? "trusted" : "not trusted";
}
std::string answer(bool yes) { return yes ? "trusted" : "not trusted"; }

TEST(Reading, UnchangedFilesServeTheSameReading) {
  Root root;
  auto base = Make(CA("Linked Root"));
  auto plain = Make(CA("Plain Root"));
  std::string linked = root.Base("linked.pem", base);
  std::string copy = root.Copy("etc/ssl/certs", plain);
  age(root, kOld);

  const uint64_t reads = StoreReads();
  auto first = root.store.Current();
  ASSERT_TRUE(first->listing.ok()) << first->listing.error().Text();
  ASSERT_TRUE(first->pool.ok());
  EXPECT_EQ(StoreReads(), reads + 1);
  EXPECT_EQ(files(*first), (std::set<std::string>{linked + " Linked Root", copy + " Plain Root"}));
  // The same object: nothing was listed, opened or parsed again.
  EXPECT_EQ(root.store.Current().get(), first.get());
  EXPECT_EQ(root.store.Current().get(), first.get());
  // The pool holds every trusted certificate.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(first->pool->get())), 2);
}

// A directory that did not exist, under a parent no reading watches, is
// looked for again at each check.
TEST(Reading, SeesAnAbsentDirectoryCreated) {
  Root root;
  std::string copy = root.Copy("etc/ssl/certs", Make(CA("Plain Root")));
  fs::remove_all(root.Sub("usr/local"));
  age(root, kOld);
  auto before = root.store.Current();
  ASSERT_EQ(root.store.Current().get(), before.get());

  root.Write("usr/local/share/certs/added.pem", Make(CA("Added Root")).pem);
  testsupport::AgeTree(root.Sub("usr/local"), kOld);
  const uint64_t reads = StoreReads();
  auto after = root.store.Current();
  EXPECT_EQ(StoreReads(), reads + 1);
  EXPECT_NE(after.get(), before.get());
  ASSERT_TRUE(after->listing.ok());
  EXPECT_EQ(files(*after), (std::set<std::string>{copy + " Plain Root"}));
}

// A reading holds a kernel watch: a process keeps those of a few stores,
// and reads again the one it used least recently.
TEST(Reading, KeepsTheReadingsOfAFewStores) {
  std::vector<std::unique_ptr<Root>> roots(5);
  const auto anchor = Make(CA("Plain Root"));
  for (auto& r : roots) {
    r = std::make_unique<Root>();
    r->Copy("etc/ssl/certs", anchor);
    age(*r, kOld);
    ASSERT_TRUE(keptAfterReading(r->store));
  }
  const uint64_t reads = StoreReads();
  for (size_t i = 1; i < roots.size(); ++i) roots[i]->store.Current();
  EXPECT_EQ(StoreReads(), reads);
  roots[0]->store.Current();
  EXPECT_EQ(StoreReads(), reads + 1);
}

TEST(Reading, FreshFilesAreReadAgain) {
  // A time within the clock tick of the reading could hide a change written
  // right after it: such a reading is not kept.
  Root root;
  root.Copy("etc/ssl/certs", Make(CA("Fresh Root")));
  auto first = root.store.Current();
  ASSERT_TRUE(first->listing.ok());
  EXPECT_NE(root.store.Current().get(), first.get());
}

TEST(Reading, SeesAChangeMadeByAnotherProcess) {
  struct Case {
    std::string name;
    // Makes the change straight on the files; returns the path whose
    // modification time alone tells it, or empty to age nothing more.
    std::function<std::string(Root&, const std::string& linked, const std::string& copy)> change;
    std::set<std::string> want;
  };
  const auto extra = Make(CA("Added Root"));
  std::vector<Case> cases = {
      {"same_size_rewrite_of_a_copy",
       [](Root& r, const std::string&, const std::string& copy) {
         std::string p = r.Sub("etc/ssl/certs/" + copy);
         rewriteSameSize(p);
         return p;
       },
       {"LINKED Linked Root"}},
      // Through a name in a directory no reading looks at.
      {"same_size_rewrite_through_another_name",
       [](Root& r, const std::string&, const std::string& copy) {
         fs::create_directories(r.Sub("elsewhere"));
         fs::create_hard_link(r.Sub("etc/ssl/certs/" + copy), r.Sub("elsewhere/alias"));
         rewriteSameSize(r.Sub("elsewhere/alias"));
         return r.Sub("elsewhere/alias");
       },
       {"LINKED Linked Root"}},
      {"same_size_rewrite_of_a_link_target",
       [](Root& r, const std::string&, const std::string&) {
         std::string p = r.Sub("usr/share/certs/trusted/linked.pem");
         rewriteSameSize(p);
         return p;
       },
       {"COPY Plain Root"}},
      {"copy_added",
       [&](Root& r, const std::string&, const std::string&) {
         r.Write("etc/ssl/certs/0000abcd.0", extra.pem);
         return std::string();
       },
       {"LINKED Linked Root", "COPY Plain Root", "0000abcd.0 Added Root"}},
      {"link_replaced_by_one_to_another_source",
       [&](Root& r, const std::string& linked, const std::string&) {
         r.Write("usr/share/certs/trusted/other.pem", extra.pem);
         fs::create_symlink("/usr/share/certs/trusted/other.pem", r.Sub("etc/ssl/certs/new-link"));
         fs::rename(r.Sub("etc/ssl/certs/new-link"), r.Sub("etc/ssl/certs/" + linked));
         return std::string();
       },
       {"LINKED Added Root", "COPY Plain Root"}},
      {"copy_removed",
       [](Root& r, const std::string&, const std::string& copy) {
         fs::remove(r.Sub("etc/ssl/certs/" + copy));
         return std::string();
       },
       {"LINKED Linked Root"}},
      {"mode_changed",
       [](Root& r, const std::string&, const std::string& copy) {
         fs::permissions(r.Sub("etc/ssl/certs/" + copy), fs::perms::owner_read);
         return std::string();
       },
       {"LINKED Linked Root", "COPY Plain Root"}},
      {"trust_directory_replaced",
       [&](Root& r, const std::string&, const std::string&) {
         fs::rename(r.Sub("etc/ssl/certs"), r.Sub("etc/ssl/certs.old"));
         fs::create_directory(r.Sub("etc/ssl/certs"));
         r.Write("etc/ssl/certs/0000abcd.0", extra.pem);
         return std::string();
       },
       {"0000abcd.0 Added Root"}},
      // The old trust directory is left exactly as it was (not aged again):
      // only the name on its way leads somewhere else now.
      {"directory_on_the_way_replaced",
       [&](Root& r, const std::string&, const std::string&) {
         fs::rename(r.Sub("etc/ssl"), r.Sub("etc/ssl.old"));
         fs::create_directories(r.Sub("etc/ssl/certs"));
         r.Write("etc/ssl/certs/0000abcd.0", extra.pem);
         testsupport::AgeTree(r.Sub("etc/ssl"), kOld);
         return r.Sub("etc/ssl/certs/0000abcd.0");
       },
       {"0000abcd.0 Added Root"}},
      {"local_source_directory_created",
       [&](Root& r, const std::string&, const std::string&) {
         r.Write("usr/local/share/certs/trusted/added.pem", extra.pem);
         return std::string();
       },
       {"LINKED Linked Root", "COPY Plain Root"}},
      {"only_the_time_changed",
       [](Root& r, const std::string&, const std::string& copy) { return r.Sub("etc/ssl/certs/" + copy); },
       {"LINKED Linked Root", "COPY Plain Root"}},
  };
  // Each change, seen through the kernel's watch and by stat'ing every file.
  for (const bool kernel : {true, false})
  for (const auto& c : cases) {
    SCOPED_TRACE(kernel ? "kernel watch" : "stat");
    Root root;
    testsupport::ScopedKernelWatch mode(kernel);
    std::string linked = root.Base("linked.pem", Make(CA("Linked Root")));
    std::string copy = root.Copy("etc/ssl/certs", Make(CA("Plain Root")));
    age(root, kOld);
    auto before = root.store.Current();
    ASSERT_EQ(root.store.Current().get(), before.get()) << c.name;
    // A system without watches (or out of them) checks by stat'ing.
    ASSERT_EQ(KernelWatched(root.store), kernel && fsutil::Watch::Open().ok()) << c.name;

    std::string touched = c.change(root, linked, copy);
    // Nothing but what the change touched moves (aging the root would touch
    // every file and show a change where none was watched for); a file
    // changed in place gets a time a nanosecond off its old one.
    if (!touched.empty()) testsupport::SetTimes(touched, {kOld.tv_sec, 1});

    const uint64_t reads = StoreReads();
    auto after = root.store.Current();
    EXPECT_EQ(StoreReads(), reads + 1) << c.name;
    ASSERT_TRUE(after->listing.ok()) << c.name;
    EXPECT_NE(after.get(), before.get()) << c.name;
    std::set<std::string> want;
    for (std::string w : c.want) {
      if (w.starts_with("LINKED")) w.replace(0, 6, linked);
      if (w.starts_with("COPY")) w.replace(0, 4, copy);
      want.insert(w);
    }
    EXPECT_EQ(files(*after), want) << c.name;
    // And, once the change is old, kept again until the next change.
    age(root, kOld);
    auto settled = root.store.Current();
    EXPECT_EQ(files(*settled), want) << c.name;
    EXPECT_EQ(root.store.Current().get(), settled.get()) << c.name;
  }
}

// Links are followed inside the root, as the listing follows them: the
// trusted directory reached through an absolute link that means a place
// inside the root (and nothing on this machine), a copy linked relatively,
// and a copy that links to itself. Each change through them is seen, and the
// kernel watches the reading all the same.
TEST(Reading, FollowsLinksInsideTheRoot) {
  struct Case {
    std::string name;
    // Makes the change; returns the path whose modification time alone
    // tells it, or empty to age nothing more.
    std::function<std::string(Root&)> change;
    std::set<std::string> want;
  };
  const auto extra = Make(CA("Added Root"));
  const std::vector<Case> cases = {
      {"a_copy_added_where_the_link_leads",
       [&](Root& r) {
         r.Write("var/certs/0000abcd.0", extra.pem);
         return std::string();
       },
       {"PLAIN Plain Root", "RELATIVE Relative Root", "0000abcd.0 Added Root"}},
      {"the_link_on_the_way_pointed_elsewhere",
       [&](Root& r) {
         r.Write("var/other/0000abcd.0", extra.pem);
         fs::create_symlink("/var/other", r.Sub("etc/ssl/certs.new"));
         fs::rename(r.Sub("etc/ssl/certs.new"), r.Sub("etc/ssl/certs"));
         return std::string();
       },
       {"0000abcd.0 Added Root"}},
      {"same_size_rewrite_of_a_relative_links_target",
       [](Root& r) {
         std::string p = r.Sub("usr/share/certs/trusted/relative.pem");
         rewriteSameSize(p);
         return p;
       },
       {"PLAIN Plain Root"}},
  };
  for (const bool kernel : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (kernel ? " (kernel watch)" : " (stat)"));
      Root root;
      testsupport::ScopedKernelWatch mode(kernel);
      const auto rel = Make(CA("Relative Root"));
      const std::string plain = root.Copy("etc/ssl/certs", Make(CA("Plain Root")));
      root.Base("relative.pem", rel, false);
      const std::string relative = root.Hash(rel) + ".0";
      fs::create_symlink("../../../usr/share/certs/trusted/relative.pem",
                         root.Sub("etc/ssl/certs/" + relative));
      fs::create_symlink("/etc/ssl/certs/ffffffff.0", root.Sub("etc/ssl/certs/ffffffff.0"));
      fs::create_directories(root.Sub("var"));
      fs::rename(root.Sub("etc/ssl/certs"), root.Sub("var/certs"));
      fs::create_symlink("/var/certs", root.Sub("etc/ssl/certs"));
      age(root, kOld);

      auto before = root.store.Current();
      ASSERT_TRUE(before->listing.ok()) << before->listing.error().Text();
      EXPECT_EQ(files(*before), (std::set<std::string>{plain + " Plain Root", relative + " Relative Root"}));
      ASSERT_EQ(root.store.Current().get(), before.get());
      ASSERT_EQ(KernelWatched(root.store), kernel && fsutil::Watch::Open().ok());

      std::string touched = c.change(root);
      if (!touched.empty()) testsupport::SetTimes(touched, {kOld.tv_sec, 1});
      const uint64_t reads = StoreReads();
      auto after = root.store.Current();
      EXPECT_EQ(StoreReads(), reads + 1);
      ASSERT_TRUE(after->listing.ok()) << after->listing.error().Text();
      std::set<std::string> want;
      for (std::string w : c.want) {
        if (w.starts_with("PLAIN")) w.replace(0, 5, plain);
        if (w.starts_with("RELATIVE")) w.replace(0, 8, relative);
        want.insert(w);
      }
      EXPECT_EQ(files(*after), want);
    }
}

// The host root's path goes elsewhere when a directory on its way is moved
// and another put in its place: the next reading is of the other root,
// though nothing under either changed.
TEST(Reading, SeesTheWayToTheRootMoved) {
  const auto extra = Make(CA("Added Root"));
  for (const bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "kernel watch" : "stat");
    Root fixture;
    fixture.Copy("etc/ssl/certs", Make(CA("Plain Root")));
    testsupport::TempDir tmp;
    const std::string way = tmp.Sub("way");
    fs::create_directory(way);
    fs::copy(fixture.path(), way + "/root", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy(way, tmp.Sub("other"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::ofstream(tmp.Sub("other/root/etc/ssl/certs/0000abcd.0")) << extra.pem;
    testsupport::AgeTree(tmp.path(), kOld);

    Store store{way + "/root", "/usr/local"};
    testsupport::ScopedKernelWatch mode(kernel);
    auto before = store.Current();
    ASSERT_EQ(store.Current().get(), before.get());
    ASSERT_EQ(KernelWatched(store), kernel && fsutil::Watch::Open().ok());
    ASSERT_EQ(before->listing->Trusted.size(), 1u);

    // Moves alone: neither tree is touched.
    fs::rename(way, tmp.Sub("way.old"));
    fs::rename(tmp.Sub("other"), way);
    auto after = store.Current();
    ASSERT_TRUE(after->listing.ok());
    EXPECT_EQ(after->listing->Trusted.size(), 2u);
  }
}

TEST(Reading, TrustsIsAnsweredFromTheKeptReading) {
  Root root;
  auto linked = Make(CA("Linked Root"));
  auto plain = Make(CA("Plain Root"));
  auto stranger = Make(CA("Plain Root"));  // the same subject, another key
  root.Base("linked.pem", linked);
  root.Copy("etc/ssl/certs", plain);
  age(root, kOld);
  ASSERT_TRUE(keptAfterReading(root.store));

  const uint64_t reads = StoreReads();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(answer(root.store.Trusts(linked.cert)), "trusted");
    EXPECT_EQ(answer(root.store.Trusts(plain.cert)), "trusted");
    auto other = root.store.Trusts(stranger.cert);
    ASSERT_TRUE(other.ok()) << other.error().Text();
    EXPECT_FALSE(*other);
  }
  EXPECT_EQ(StoreReads(), reads);
}

TEST(Reading, TrustsSeesEveryChangeToWhatItReads) {
  struct Case {
    std::string name;
    // Makes the change straight on the files, as another program would;
    // returns the path whose modification time alone tells it, or empty to
    // age everything again.
    std::function<std::string(Root&, const std::string& copy)> change;
    bool linked, plain, added;  // what Trusts answers after it
  };
  const auto extra = Make(CA("Added Root"));
  std::vector<Case> cases = {
      {"copy_added",
       [&](Root& r, const std::string&) {
         r.Copy("etc/ssl/certs", extra);
         return std::string();
       },
       true, true, true},
      {"copy_removed",
       [](Root& r, const std::string& copy) {
         fs::remove(r.Sub("etc/ssl/certs/" + copy));
         return std::string();
       },
       true, false, false},
      {"same_size_rewrite_in_place",
       [](Root& r, const std::string& copy) {
         std::string p = r.Sub("etc/ssl/certs/" + copy);
         rewriteSameSize(p);
         return p;
       },
       true, false, false},
      {"same_size_rewrite_of_a_link_target",
       [](Root& r, const std::string&) {
         std::string p = r.Sub("usr/share/certs/trusted/linked.pem");
         rewriteSameSize(p);
         return p;
       },
       false, true, false},
      {"copy_replaced_by_a_rename",
       [&](Root& r, const std::string& copy) {
         r.Write("etc/ssl/certs/" + copy + ".tmp", extra.pem);
         fs::rename(r.Sub("etc/ssl/certs/" + copy + ".tmp"), r.Sub("etc/ssl/certs/" + copy));
         return std::string();
       },
       true, false, false},
      {"mode_changed",
       [](Root& r, const std::string& copy) {
         fs::permissions(r.Sub("etc/ssl/certs/" + copy), fs::perms::owner_read);
         return std::string();
       },
       true, true, false},
      {"trust_directory_replaced",
       [&](Root& r, const std::string&) {
         fs::rename(r.Sub("etc/ssl/certs"), r.Sub("etc/ssl/certs.old"));
         fs::create_directory(r.Sub("etc/ssl/certs"));
         r.Copy("etc/ssl/certs", extra);
         return std::string();
       },
       false, false, true},
  };
  for (const auto& c : cases) {
    Root root;
    auto linked = Make(CA("Linked Root"));
    auto plain = Make(CA("Plain Root"));
    root.Base("linked.pem", linked);
    std::string copy = root.Copy("etc/ssl/certs", plain);
    age(root, kOld);
    ASSERT_TRUE(keptAfterReading(root.store)) << c.name;
    ASSERT_EQ(answer(root.store.Trusts(plain.cert)), "trusted") << c.name;

    std::string touched = c.change(root, copy);
    if (touched.empty()) {
      age(root, kOld);
    } else {
      testsupport::SetTimes(touched, {kOld.tv_sec, 1});
    }

    const uint64_t reads = StoreReads();
    EXPECT_EQ(answer(root.store.Trusts(linked.cert)), answer(c.linked)) << c.name;
    EXPECT_EQ(answer(root.store.Trusts(plain.cert)), answer(c.plain)) << c.name;
    EXPECT_EQ(answer(root.store.Trusts(extra.cert)), answer(c.added)) << c.name;
    // The change is read once, then served from the new reading.
    EXPECT_EQ(StoreReads(), reads + 1) << c.name;
  }
}

TEST(Reading, TrustsStopsAtACopyOfTheHashThatCannotBeRead) {
  // As a search of the directory: a broken link among the copies of the
  // certificate's hash is an error, one of another hash is not.
  Root root;
  auto plain = Make(CA("Plain Root"));
  auto other = Make(CA("Other Root"));
  std::string copy = root.Copy("etc/ssl/certs", plain);
  fs::create_symlink("/usr/share/certs/trusted/gone.pem", root.Sub("etc/ssl/certs/" + root.Hash(other) + ".0"));
  age(root, kOld);
  ASSERT_TRUE(keptAfterReading(root.store));
  EXPECT_EQ(answer(root.store.Trusts(plain.cert)), "trusted");
  fs::remove(root.Sub("etc/ssl/certs/" + copy));
  fs::create_symlink("/usr/share/certs/trusted/gone.pem", root.Sub("etc/ssl/certs/" + copy));
  age(root, kOld);
  auto broken = root.store.Trusts(plain.cert);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Text().starts_with("/etc/ssl/certs/" + copy + " cannot be read: "))
      << broken.error().Text();
  auto notHis = root.store.Trusts(other.cert);
  ASSERT_FALSE(notHis.ok());
}

TEST(Reading, AMissingTrustDirectoryIsAnErrorEveryTime) {
  Root root;
  age(root, kOld);
  ASSERT_TRUE(root.store.Current()->listing.ok());
  fs::remove(root.Sub("etc/ssl/certs"));
  auto gone = root.store.Current();
  EXPECT_FALSE(gone->listing.ok());
  EXPECT_FALSE(gone->pool.ok());
  EXPECT_NE(root.store.Current().get(), gone.get());
}

}  // namespace
}  // namespace truststore
