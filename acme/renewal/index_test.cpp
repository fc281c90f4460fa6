/*
 * Runs the index sync on real directories and compares what is left there with what the store's
 * entries call for. The table cases fill a store, a revocation record and the index directory,
 * sync once, read the directory back, and sync again to show that the result is stable. The
 * separate tests cover what one sync cannot show: that a right link is not remade, that a name
 * moves when its entry is deleted, and that a store or record that cannot be read leaves the index
 * alone.
 */
#include "acme/renewal/index.h"

#include <dirent.h>
#include <map>
#include <set>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "acme/renewal/testing/entries.h"
#include "internal/fsutil/files.h"
#include "testsupport/tempdir.h"

namespace acmerenewal {
namespace {

using testing::EntrySpec;

// Something placed in the index directory before the sync runs.
struct Item {
  std::string name;
  enum Kind { kLink, kFile, kDir } kind = kLink;
  std::string target = "";  // a link's target; an entry name is made into its directory
};

// Each member has a default, so a case names only what matters to it. Leaving out links or others
// is itself a check: the directory must then hold none of that kind after the sync.
struct Case {
  std::string name{};
  std::vector<EntrySpec> entries{};
  std::vector<Item> before{};
  std::map<std::string, std::string> links{};  // name -> entry, after the sync
  std::set<std::string> others{};              // what is left that is no link
  std::string err = "";                        // a line the error holds; "" for none
  // Entries the revocation record holds revoked, and how; their marks are
  // left unmade.
  std::map<std::string, testing::RevokedBy> recorded{};
};

class IndexTest : public ::testing::TestWithParam<Case> {
 protected:
  // Must stay the first member: the ones below are initialised from it in order of declaration,
  // and it is destroyed after them.
  testsupport::TempDir tmp;
  certstore::Store store{tmp.Sub("certificates")};
  std::string live = tmp.Sub("acme-live");
  std::string record = tmp.Sub("revocation");

  void put(const Item& it) {
    std::string path = fsutil::Join(live, it.name);
    // The sync makes this directory itself, but items placed beforehand need it earlier.
    ASSERT_FALSE(fsutil::MkdirAll(live, 0700));
    switch (it.kind) {
      case Item::kLink: {
        // A target starting with "/" is used as it stands, which gives links that point outside
        // the store; "web" becomes the directory of the entry web.
        std::string target = it.target.starts_with("/") ? it.target : store.path(it.target);
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        break;
      }
      case Item::kFile:
        ASSERT_FALSE(fsutil::WriteFileAtomic(path, "kept by someone else\n", 0644));
        break;
      case Item::kDir:
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        break;
    }
  }

  // The links (name -> entry name, or the raw target when it is no entry
  // directory) and the other items.
  std::pair<std::map<std::string, std::string>, std::set<std::string>> read() const {
    std::map<std::string, std::string> links;
    std::set<std::string> others;
    DIR* d = ::opendir(live.c_str());
    // A missing index directory reads the same as an empty one.
    if (d == nullptr) return {};
    while (auto* ent = ::readdir(d)) {
      std::string n = ent->d_name;
      if (n == "." || n == "..") continue;
      std::string path = fsutil::Join(live, n);
      // lstat looks at the link itself. stat would follow it, and a link to "/nowhere" would not
      // be seen as a link.
      struct stat st {};
      ::lstat(path.c_str(), &st);
      if (!S_ISLNK(st.st_mode)) {
        others.insert(n);
        continue;
      }
      char buf[4096];
      ssize_t len = ::readlink(path.c_str(), buf, sizeof buf);
      // readlink writes no terminating zero, so the length has to come from its result.
      std::string target(buf, len < 0 ? 0 : static_cast<size_t>(len));
      std::string prefix = store.Dir + "/";
      // A target of the store's directory plus "/web" becomes "web", while "/elsewhere" stays
      // whole, so a link that leads out of the store cannot pass for an entry.
      links[n] = target.starts_with(prefix) ? target.substr(prefix.size()) : target;
    }
    ::closedir(d);
    return {links, others};
  }
};

TEST_P(IndexTest, Sync) {
  const Case& c = GetParam();
  for (const auto& spec : c.entries) {
    const certstore::Entry e = testing::addEntry(store, spec);
    // The record is written from the stored entry, whose own mark stays unmade, so only reading
    // the record can reveal that it is revoked.
    if (auto by = c.recorded.find(spec.name); by != c.recorded.end())
      testing::recordRevoked(record, e, by->second);
  }
  for (const auto& it : c.before) put(it);

  base::Error err = syncACMEIndex(live, store, record);
  if (c.err.empty()) {
    EXPECT_FALSE(err) << err.Text();
  } else {
    // Only a part is compared, as the full text holds the path of the temporary directory.
    EXPECT_NE(err.Text().find(c.err), std::string::npos) << err.Text();
  }
  auto [links, others] = read();
  EXPECT_EQ(links, c.links);
  EXPECT_EQ(others, c.others);
  for (const auto& it : c.before) {
    // The names alone would not show a file that was overwritten, so its bytes are compared too.
    if (it.kind != Item::kFile) continue;
    auto bytes = fsutil::ReadFile(fsutil::Join(live, it.name));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, "kept by someone else\n");
  }
  // A second sync finds nothing to do.
  base::Error again = syncACMEIndex(live, store, record);
  // Something in the way of a wanted name is still there the second time, so the same error is due
  // again, not success.
  EXPECT_EQ(again.Text(), err.Text());
  EXPECT_EQ(read().first, c.links);
}

// Small offsets from one fixed instant, so that cases can order entries by creation time or make
// them equal.
base::Time at(int64_t sec) { return base::Time::FromUnix(1700000000 + sec); }

// indexWanted replaces a name's entry only for a strictly later creation time. In
// later_created_wins a (10) is seen first and b (5) does not beat it; in
// same_instant_first_in_name_order 5 is not later than 5, so a stays again. An entry needs both
// the acme source and the ACME block, so imported and noblock each fail one half of that. Where a
// file or directory holds a wanted name, the sync reports it and drops its own temporary link,
// which would otherwise show up in links.
INSTANTIATE_TEST_SUITE_P(
    Edges, IndexTest,
    ::testing::Values(
        Case{.name = "no_acme_entries_remove_every_link",
             .entries = {{.name = "imported", .names = {"a.example"}, .source = "import"},
                         {.name = "noblock", .names = {"b.example"}, .acmeBlock = false}},
             .before = {{"a.example", Item::kLink, "imported"}, {"stale", Item::kLink, "/nowhere"}}},
        Case{.name = "one_link_per_name",
             .entries = {{.name = "web", .names = {"www.example", "example"}}},
             .links = {{"www.example", "web"}, {"example", "web"}}},
        Case{.name = "later_created_wins",
             .entries = {{.name = "a", .names = {"x.example"}, .created = at(10)},
                         {.name = "b", .names = {"x.example"}, .created = at(5)}},
             .links = {{"x.example", "a"}}},
        Case{.name = "same_instant_first_in_name_order",
             .entries = {{.name = "a", .names = {"x.example"}, .created = at(5)},
                         {.name = "b", .names = {"x.example"}, .created = at(5)}},
             .links = {{"x.example", "a"}}},
        Case{.name = "revoked_and_keyless_lose_their_links",
             .entries = {{.name = "rev", .names = {"r.example"}, .revoked = true},
                         {.name = "nokey", .names = {"k.example"}, .keyGone = true}},
             .before = {{"r.example", Item::kLink, "rev"}, {"k.example", Item::kLink, "nokey"}}},
        Case{.name = "revoked_in_the_record_alone_lose_their_links",
             .entries = {{.name = "serial", .names = {"s.example"}},
                         {.name = "key", .names = {"k.example"}},
                         {.name = "web", .names = {"www.example"}}},
             .before = {{"s.example", Item::kLink, "serial"}, {"k.example", Item::kLink, "key"}},
             .links = {{"www.example", "web"}},
             .recorded = {{"serial", testing::RevokedBy::kSerial}, {"key", testing::RevokedBy::kKey}}},
        Case{.name = "wildcards_addresses_and_capitals_get_none",
             .entries = {{.name = "w",
                          .names = {"*.example", "192.0.2.1", "2001:db8::1", "Upper.example", "ok.example"}}},
             .links = {{"ok.example", "w"}}},
        Case{.name = "wrong_target_and_leftover_temporary_replaced",
             .entries = {{.name = "web", .names = {"www.example"}}},
             .before = {{"www.example", Item::kLink, "/elsewhere"}, {".www.example.new", Item::kLink, "web"}},
             .links = {{"www.example", "web"}}},
        Case{.name = "files_and_directories_survive",
             .entries = {{.name = "web", .names = {"www.example"}}},
             .before = {{"notes.txt", Item::kFile}, {"old", Item::kDir}},
             .links = {{"www.example", "web"}},
             .others = {"notes.txt", "old"}},
        Case{.name = "file_at_a_wanted_name_keeps_its_bytes",
             .entries = {{.name = "web", .names = {"www.example", "api.example"}}},
             .before = {{"www.example", Item::kFile}},
             .links = {{"api.example", "web"}},
             .others = {"www.example"},
             .err = "/acme-live/www.example is not a symbolic link, so it is left in place and www.example "
                    "gets no link"},
        Case{.name = "directory_at_a_wanted_name_stays",
             .entries = {{.name = "web", .names = {"www.example"}}},
             .before = {{"www.example", Item::kDir}},
             .others = {"www.example"},
             .err =
                 "www.example is not a symbolic link, so it is left in place and www.example gets no link"}),
    [](const auto& info) { return info.param.name; });

TEST(Index, RightLinkIsLeftUntouchedAndDeletionMovesTheName) {
  testsupport::TempDir tmp;
  certstore::Store store{tmp.Sub("certificates")};
  std::string live = tmp.Sub("acme-live");
  testing::addEntry(store, {.name = "a", .names = {"x.example"}, .created = at(1)});
  // b is the later one, so the first sync gives it both names, though a holds x.example too.
  testing::addEntry(store, {.name = "b", .names = {"x.example", "y.example"}, .created = at(2)});
  ASSERT_FALSE(syncACMEIndex(live, store, ""));
  std::string link = fsutil::Join(live, "x.example");
  auto before = fsutil::Lstat(link);
  ASSERT_TRUE(before.ok());

  ASSERT_FALSE(syncACMEIndex(live, store, ""));
  auto after = fsutil::Lstat(link);
  ASSERT_TRUE(after.ok());
  // A link that is replaced by rename is made while the old one still exists and so has another
  // inode number. The same number shows that the sync skipped it.
  EXPECT_EQ(before->st_ino, after->st_ino);

  base::Made made;
  ASSERT_FALSE(store.Delete("b", made));
  // With b gone, a is the only holder of x.example, so the link must turn to it; nobody holds
  // y.example any more.
  ASSERT_FALSE(syncACMEIndex(live, store, ""));
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), store.path("a"));
  // Lstat is needed here: a link left behind would point at b's deleted directory, and following
  // it would fail just as if the link were gone.
  EXPECT_FALSE(fsutil::Lstat(fsutil::Join(live, "y.example")).ok());
  auto dir = fsutil::Stat(live);
  ASSERT_TRUE(dir.ok());
  // The mask drops the file type bits and keeps the permission bits, to compare them with the 0700
  // the sync asks for.
  EXPECT_EQ(dir->st_mode & 07777, 0700u);
}

TEST(Index, UnreadableStoreChangesNothing) {
  testsupport::TempDir tmp;
  // A plain file where the store's directory should be makes the listing fail.
  ASSERT_FALSE(fsutil::WriteFileAtomic(tmp.Sub("certificates"), "not a directory", 0644));
  certstore::Store store{tmp.Sub("certificates")};
  EXPECT_TRUE(syncACMEIndex(tmp.Sub("acme-live"), store, ""));
  // The listing comes before the index directory is made, so a failure there must not even leave
  // an empty directory.
  EXPECT_FALSE(fsutil::Exists(tmp.Sub("acme-live")));
  // The same unreadable store gives no error here, because an empty liveDir returns before the
  // store is listed.
  EXPECT_FALSE(syncACMEIndex("", store, ""));
}

// A record that cannot be read might hold any entry revoked: the index is
// left as it is, links and all, until it reads.
TEST(Index, UnreadableRecordChangesNothing) {
  testsupport::TempDir tmp;
  certstore::Store store{tmp.Sub("certificates")};
  const std::string live = tmp.Sub("acme-live");
  const std::string record = tmp.Sub("revocation");
  testing::addEntry(store, {.name = "web", .names = {"www.example"}});
  testing::addEntry(store, {.name = "shop", .names = {"shop.example"}});
  // The record's directory does not exist yet, and that counts as nothing revoked, not as an
  // error.
  ASSERT_FALSE(syncACMEIndex(live, store, record));
  base::Made made;
  // Deleting shop gives the next sync something to do: if it went ahead, the link shop.example
  // would be removed.
  ASSERT_FALSE(store.Delete("shop", made));
  ASSERT_FALSE(fsutil::MkdirAll(record, 0700));
  ASSERT_FALSE(fsutil::WriteFileAtomic(fsutil::Join(record, "state.json"), "not json", 0600));
  base::Error err = syncACMEIndex(live, store, record);
  EXPECT_TRUE(err.Text().starts_with("the revocation record: ")) << err.Text();
  // The entry behind this link is deleted, so only Lstat, which does not follow it, can tell that
  // the link is still there.
  EXPECT_TRUE(fsutil::Lstat(fsutil::Join(live, "shop.example")).ok());
  EXPECT_TRUE(fsutil::Lstat(fsutil::Join(live, "www.example")).ok());
}

}  // namespace
}  // namespace acmerenewal
