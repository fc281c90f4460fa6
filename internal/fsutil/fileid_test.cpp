#include "internal/fsutil/fileid.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/fsutil/kept.h"
#include "internal/fsutil/watch.h"
#include "testsupport/tempdir.h"

namespace fsutil {
namespace {

namespace fs = std::filesystem;

constexpr timespec kOld = {1700000000, 0};

void setTime(const std::string& path, timespec at) {
  timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Every change a reader must not miss shows in the identities recorded
// before it, even one that keeps the size and moves the time by a
// nanosecond; putting everything back as it was shows as no change.
TEST(Watched, SeesEveryChangeToAWatchedPath) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> change;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, false},
      {"same_size_rewrite_a_nanosecond_later",
       [](const std::string& d) {
         put(d + "/file", "BBBB");
         setTime(d + "/file", {kOld.tv_sec, 1});
       },
       true},
      {"permissions", [](const std::string& d) { fs::permissions(d + "/file", fs::perms::owner_read); }, true},
      {"replaced_by_rename",
       [](const std::string& d) {
         put(d + "/other", "AAAA");
         setTime(d + "/other", kOld);
         fs::rename(d + "/other", d + "/file");
         setTime(d, kOld);
       },
       true},
      {"removed", [](const std::string& d) { fs::remove(d + "/file"); }, true},
      {"absent_one_appears",
       [](const std::string& d) {
         put(d + "/absent", "");
         setTime(d + "/absent", kOld);
         setTime(d, kOld);
       },
       true},
      {"entry_added_to_the_directory",
       [](const std::string& d) {
         put(d + "/unwatched", "");
         setTime(d, kOld);
       },
       true},
      {"rewritten_through_a_hard_link_elsewhere",
       [](const std::string& d) {
         const std::string hard = fs::path(d).parent_path() / "hard";
         fs::create_hard_link(d + "/file", hard);
         put(hard, "BBBB");
         setTime(d + "/file", kOld);
       },
       true},
      // The store's path leads elsewhere: the kernel watches the
      // directories on its way for their own moves.
      {"the_directory_itself_replaced",
       [](const std::string& d) {
         fs::rename(d, d + ".old");
         fs::create_directory(d);
         fs::copy_file(d + ".old/file", d + "/file");
         setTime(d + "/file", kOld);
         setTime(d, kOld);
       },
       true},
      {"the_directory_above_replaced",
       [](const std::string& d) {
         const fs::path up = fs::path(d).parent_path();
         const std::string copy = up.parent_path() / "copy";
         fs::copy(up, copy, fs::copy_options::recursive);
         setTime(copy + "/store/file", kOld);
         setTime(copy + "/store", kOld);
         fs::rename(up, up.parent_path() / "moved");
         fs::rename(copy, up);
       },
       true},
      // Names coming and going above the store, or their times and
      // permissions changing, say nothing of it.
      {"entries_above_made_and_touched",
       [](const std::string& d) {
         const fs::path up = fs::path(d).parent_path();
         put(up / "unrelated", "");
         fs::create_directory(up / "sibling");
         setTime(up / "sibling", kOld);
         fs::permissions(up / "unrelated", fs::perms::owner_read);
       },
       false},
  };
  // Each case stat'ing the paths at every check, and with the kernel's
  // watch where this system has one.
  for (bool kernel : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = c.name + (kernel ? " (kernel)" : " (stat)");
      testsupport::TempDir tmp;
      fs::create_directory(tmp.Sub("top"));
      const std::string d = tmp.Sub("top/store");
      fs::create_directory(d);
      put(d + "/file", "AAAA");
      setTime(d + "/file", kOld);
      setTime(d, kOld);
      Watched w;
      ASSERT_TRUE(w.Add(d)) << name;
      ASSERT_TRUE(w.Add(d + "/file")) << name;
      ASSERT_TRUE(w.Add(d + "/absent")) << name;
      EXPECT_FALSE(w.entries()[2].second.present) << name;
      if (kernel) {
        ASSERT_EQ(w.WatchByKernel(), Watch::Open().ok()) << name;
      }
      ASSERT_TRUE(w.Unchanged()) << name;
      c.change(d);
      EXPECT_EQ(w.Unchanged(), !c.changed) << name;
      // Once said, a change stays said.
      if (c.changed) {
        EXPECT_FALSE(w.Unchanged()) << name;
      }
    }
  }
}

// A change made between recording a path and the kernel's watch beginning
// is not lost: the watch checks each path as it begins and refuses when one
// moved on.
TEST(Watched, AChangeBeforeTheKernelsWatchShows) {
  if (!Watch::Open().ok()) GTEST_SKIP() << "no kernel watch here";
  testsupport::TempDir tmp;
  const std::string d = tmp.Sub("store");
  fs::create_directory(d);
  put(d + "/file", "AAAA");
  setTime(d + "/file", kOld);
  Watched w;
  ASSERT_TRUE(w.Add(d));
  ASSERT_TRUE(w.Add(d + "/file"));
  put(d + "/file", "BBBB");
  setTime(d + "/file", kOld);
  EXPECT_FALSE(w.WatchByKernel());
  EXPECT_FALSE(w.Unchanged());
}

// A path recorded as absent beneath a directory recorded as absent is left
// to the kernel's watch of the directory above both; whatever makes either
// appear is still seen.
TEST(Watched, AnAbsentPathBeneathAnAbsentDirectoryShowsWhenEitherAppears) {
  if (!Watch::Open().ok()) GTEST_SKIP() << "no kernel watch here";
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
      {"the_directory_made", [](const std::string& d) { fs::create_directory(d + "/a"); }},
      {"a_file_in_its_place", [](const std::string& d) { put(d + "/a", ""); }},
      {"both_made_at_once",
       [](const std::string& d) {
         const std::string other = fs::path(d).parent_path() / "other";
         fs::create_directories(other + "/a");
         put(other + "/a/b", "");
         fs::rename(other + "/a", d + "/a");
       }},
  };
  // Recorded one by one, or by AddAwaited of the path alone.
  for (const bool awaited : {false, true})
    for (const auto& [name, change] : cases) {
      SCOPED_TRACE(name + (awaited ? " (awaited)" : ""));
      testsupport::TempDir tmp;
      const std::string d = tmp.Sub("store");
      fs::create_directory(d);
      setTime(d, kOld);
      Watched w;
      if (awaited) {
        ASSERT_TRUE(w.AddAwaited(d + "/a/b"));
      } else {
        ASSERT_TRUE(w.Add(d + "/a/b"));
        ASSERT_TRUE(w.Add(d + "/a"));
        ASSERT_TRUE(w.Add(d));
      }
      ASSERT_TRUE(w.WatchByKernel());
      ASSERT_TRUE(w.Unchanged());
      change(d);
      EXPECT_FALSE(w.Unchanged());
    }
}

// A link on the way to a path is followed at each check: the kernel's
// watch of the directories it led to says nothing of the link's change.
TEST(Watched, ALinkOnTheWayIsFollowed) {
  testsupport::TempDir tmp;
  for (const char* real : {"real", "real2"}) {
    fs::create_directories(tmp.Sub(real) + "/store");
    put(tmp.Sub(real) + "/store/file", "AAAA");
    setTime(tmp.Sub(real) + "/store/file", kOld);
    setTime(tmp.Sub(real) + "/store", kOld);
  }
  fs::create_directory_symlink(tmp.Sub("real"), tmp.Sub("way"));
  const std::string d = tmp.Sub("way/store");
  Watched w;
  ASSERT_TRUE(w.Add(d));
  ASSERT_TRUE(w.Add(d + "/file"));
  EXPECT_EQ(w.WatchByKernel(), Watch::Open().ok());
  ASSERT_TRUE(w.Unchanged());
  fs::create_directory_symlink(tmp.Sub("real2"), tmp.Sub("way.new"));
  fs::rename(tmp.Sub("way.new"), tmp.Sub("way"));
  EXPECT_FALSE(w.Unchanged());
}

// A link among the paths leaves the kernel out: where a link leads is not
// watched through its directory.
TEST(Watched, ALinkIsStatedNotWatched) {
  testsupport::TempDir tmp;
  const std::string d = tmp.Sub("store");
  fs::create_directory(d);
  put(tmp.Sub("target"), "AAAA");
  fs::create_symlink(tmp.Sub("target"), d + "/file");
  Watched w;
  ASSERT_TRUE(w.Add(d));
  ASSERT_TRUE(w.Add(d + "/file"));
  EXPECT_FALSE(w.WatchByKernel());
  EXPECT_TRUE(w.Unchanged());
  put(tmp.Sub("target"), "BBBBB");
  EXPECT_FALSE(w.Unchanged());
}

// A link recorded as itself changes when it is replaced or removed, not
// when what it leads to does (a reader that follows links its own way
// records that on its own). The kernel watches it through its directory
// where that is recorded; elsewhere it is stat'ed at each check.
TEST(Watched, ALinkRecordedAsItself) {
  struct Case {
    std::string name;
    std::function<void(testsupport::TempDir&)> change;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"nothing", [](testsupport::TempDir&) {}, false},
      {"pointed_elsewhere",
       [](testsupport::TempDir& t) {
         fs::create_symlink(t.Sub("other"), t.Sub("store/link.new"));
         fs::rename(t.Sub("store/link.new"), t.Sub("store/link"));
       },
       true},
      {"removed", [](testsupport::TempDir& t) { fs::remove(t.Sub("store/link")); }, true},
      {"what_it_leads_to_rewritten", [](testsupport::TempDir& t) { put(t.Sub("target"), "BBBB"); }, false},
  };
  for (const bool kernel : {false, true})
    for (const bool dirRecorded : {true, false})
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (kernel ? " (kernel)" : " (stat)") +
                     (dirRecorded ? ", in a recorded directory" : ""));
        testsupport::TempDir t;
        fs::create_directory(t.Sub("store"));
        put(t.Sub("target"), "AAAA");
        put(t.Sub("other"), "AAAA");
        fs::create_symlink(t.Sub("target"), t.Sub("store/link"));
        testsupport::AgeTree(t.path(), kOld);
        Watched w;
        if (dirRecorded) {
          ASSERT_TRUE(w.Add(t.Sub("store")));
        }
        ASSERT_TRUE(w.AddOwn(t.Sub("store/link")));
        EXPECT_TRUE(S_ISLNK(w.entries().back().second.mode));
        if (kernel) {
          EXPECT_EQ(w.WatchByKernel(), dirRecorded && Watch::Open().ok());
        }
        ASSERT_TRUE(w.Unchanged());
        c.change(t);
        EXPECT_EQ(w.Unchanged(), !c.changed);
      }
}

TEST(Watched, AFreshTimeIsNotSettled) {
  testsupport::TempDir tmp;
  const std::string f = tmp.path() + "/file";
  put(f, "x");
  Watched w;
  ASSERT_TRUE(w.Add(f));
  EXPECT_FALSE(w.Settled(WallNow()));
  setTime(f, kOld);
  Watched aged;
  ASSERT_TRUE(aged.Add(f));
  ASSERT_TRUE(aged.Add(tmp.path() + "/absent"));
  EXPECT_TRUE(aged.Settled(WallNow()));
  // A time ahead of the clock is as recent as one can be.
  setTime(f, {WallNow().tv_sec + 3600, 0});
  Watched ahead;
  ASSERT_TRUE(ahead.Add(f));
  EXPECT_FALSE(ahead.Settled(WallNow()));
}

TEST(Watched, AnUnreadablePathIsNoIdentity) {
  testsupport::TempDir tmp;
  const std::string f = tmp.path() + "/file";
  put(f, "x");
  Watched w;
  // A file taken for a directory is absent; a name too long is not.
  EXPECT_TRUE(w.Add(f + "/below"));
  EXPECT_FALSE(w.Add(tmp.path() + "/" + std::string(300, 'n')));
}

}  // namespace
}  // namespace fsutil

namespace fsutil {
namespace {

TEST(FewByKey, TheLeastRecentlyUsedGoesFirst) {
  FewByKey<std::string, int> few(2);
  few.Put("a", 1);
  few.Put("b", 2);
  ASSERT_NE(few.Find("a"), nullptr);  // now b is the least recently used
  few.Put("c", 3);
  EXPECT_EQ(few.Find("b"), nullptr);
  ASSERT_NE(few.Find("a"), nullptr);
  EXPECT_EQ(*few.Find("a"), 1);
  EXPECT_EQ(*few.Find("c"), 3);
  few.Put("a", 4);  // replacing keeps the count
  few.Erase("c");
  few.Put("d", 5);
  EXPECT_EQ(*few.Find("a"), 4);
  EXPECT_EQ(*few.Find("d"), 5);
}

// An answer about a path is asked again only once the path, or the way it
// would appear by, changed; one that keep refuses at every call.
TEST(KeptPathAnswers, AskedAgainOnlyWhenThePathMayHaveChanged) {
  for (const bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "kernel watch" : "stat");
    testsupport::ScopedKernelWatch mode(kernel);
    testsupport::TempDir tmp;
    const std::string var = tmp.Sub("var");
    fs::create_directory(var);
    setTime(var, kOld);
    KeptPathAnswers kept(4);
    int asked = 0;
    auto ask = [&](const std::string& path, bool keep) {
      return kept.Get(path, [&]() -> KeptPathAnswers::Answer {
        ++asked;
        if (fs::is_directory(path)) return {base::Error(), keep};
        return {base::Error::New(path + " is not there"), keep};
      });
    };
    const std::string web = var + "/db/web";
    EXPECT_EQ(ask(web, true).Text(), web + " is not there");
    EXPECT_EQ(ask(web, true).Text(), web + " is not there");
    EXPECT_EQ(asked, 1);
    fs::create_directories(web);
    setTime(web, kOld);
    setTime(var + "/db", kOld);
    setTime(var, kOld);
    EXPECT_FALSE(ask(web, true));
    EXPECT_FALSE(ask(web, true));
    EXPECT_EQ(asked, 2);

    asked = 0;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ask(var + "/other", false).Text(), var + "/other is not there");
    EXPECT_EQ(asked, 2);
  }
}

}  // namespace
}  // namespace fsutil
