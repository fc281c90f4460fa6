#include "pki/certstore/usage.h"

#include <filesystem>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"

namespace certstore {
namespace {

constexpr timespec kOld = {1700000000, 0};

// A configuration tree in a temporary directory, scanned with the three
// patterns the tools use, rooted there.
class Scan : public ::testing::Test {
 protected:
  ConfigScan scan() const {
    std::vector<std::string> globs;
    for (const auto& g : ConfigGlobs()) globs.push_back(tmp.Sub(g));
    return ConfigScan(globs);
  }
  // UsedBy of dir, which asking for it among others at once answers too.
  std::vector<std::string> usedBy(const std::string& dir) const {
    auto got = scan().UsedBy(dir);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    if (!got.ok()) return {};
    auto each = scan().UsedByEach({web + "-old", dir, "/var/db/quorvane/pki/x", "/web", dir});
    EXPECT_TRUE(each.ok()) << each.error().Text();
    if (each.ok()) {
      EXPECT_EQ((*each)[1], *got) << dir;
      EXPECT_EQ((*each)[4], *got) << dir;
    }
    return *got;
  }
  // The error of UsedBy, the same as that of UsedByEach.
  std::string failure(const ConfigScan& s) const {
    auto got = s.UsedBy(web);
    auto each = s.UsedByEach({web, web + "-old"});
    EXPECT_FALSE(got.ok());
    EXPECT_FALSE(each.ok());
    if (got.ok() || each.ok()) return "";
    EXPECT_EQ(each.error().Text(), got.error().Text());
    return got.error().Text();
  }
  std::string nginx(const std::string& rel) const { return tmp.Sub("usr/local/etc/nginx/" + rel); }

  testsupport::TempDir tmp;
  const std::string web = "/var/db/quorvane/pki/certificates/web";
};

TEST_F(Scan, NamesTheEntryDirectoryOnly) {
  tmp.Write("usr/local/etc/nginx/nginx.conf", "ssl_certificate " + web + "/fullchain.pem;\n");
  tmp.Write("usr/local/etc/nginx/old.conf", "ssl_certificate " + web + "-old/fullchain.pem;\n");
  tmp.Write("usr/local/etc/nginx/notes.txt", web + "/key.pem\n");
  tmp.Write("usr/local/etc/quorvane/fleet-relay/config.json", "{\"cert\": \"" + web + "/cert.pem\"}\n");
  tmp.Write("usr/local/etc/quorvane/fleet-relay/other.json", web + "/cert.pem\n");
  EXPECT_EQ(usedBy(web),
            (std::vector<std::string>{nginx("nginx.conf"),
                                      tmp.Sub("usr/local/etc/quorvane/fleet-relay/config.json")}));
  // The directory in any spelling of the same path.
  EXPECT_EQ(usedBy(web + "/"), usedBy("/var/db/quorvane/pki/./certificates/x/../web"));
  EXPECT_EQ(usedBy(web + "-old"), std::vector<std::string>{nginx("old.conf")});
  EXPECT_EQ(usedBy("/var/db/quorvane/pki/certificates/api"), std::vector<std::string>{});
}

// Every directory asked for at once, among names that share a start, a
// parent's part repeated, and another parent.
TEST_F(Scan, ManyDirectoriesAtOnce) {
  const std::string store = "/var/db/quorvane/pki/certificates/";
  tmp.Write("usr/local/etc/nginx/a.conf", "x " + store + "web/cert.pem " + store + "api\n");
  tmp.Write("usr/local/etc/nginx/b.conf", "/var/db/quorvane/pki/certificates/var/db/quorvane/pki/certificates/api/k\n");
  tmp.Write("usr/local/etc/nginx/c.conf", store + "web-old/ /srv/certs/web/ " + store + "web/\n");
  tmp.Write("usr/local/etc/nginx/d.conf", "/web/ and " + store);
  const std::vector<std::string> dirs = {store + "web", store + "api", store + "web-old", "/srv/certs/web",
                                         "/web", store + "none", store + "web/"};
  auto each = scan().UsedByEach(dirs);
  ASSERT_TRUE(each.ok()) << each.error().Text();
  ASSERT_EQ(each->size(), dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i) {
    auto one = scan().UsedBy(dirs[i]);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ((*each)[i], *one) << dirs[i];
  }
  EXPECT_EQ((*each)[0], (std::vector<std::string>{nginx("a.conf"), nginx("c.conf")}));
  EXPECT_EQ((*each)[1], std::vector<std::string>{nginx("b.conf")});
  // "/web/" is inside each of the store's web paths too.
  EXPECT_EQ((*each)[4], (std::vector<std::string>{nginx("a.conf"), nginx("c.conf"), nginx("d.conf")}));
}

TEST_F(Scan, MissingTreeNamesNothing) { EXPECT_EQ(usedBy(web), std::vector<std::string>{}); }

TEST_F(Scan, UnreadableTreeFails) {
  tmp.Mkdir("usr/local/etc");
  // A loop cannot be listed, even by root.
  ASSERT_EQ(::symlink(nginx("").c_str(), tmp.Sub("usr/local/etc/nginx").c_str()), 0);
  EXPECT_EQ(failure(scan()), "open " + tmp.Sub("usr/local/etc/nginx") + ": too many levels of symbolic links");
}

TEST_F(Scan, UnreadableSubdirectoryFails) {
  tmp.Write("usr/local/etc/nginx/nginx.conf", web + "/\n");
  tmp.Mkdir("usr/local/etc/nginx/sites");
  ASSERT_EQ(::symlink(nginx("loop").c_str(), nginx("loop").c_str()), 0);
  EXPECT_EQ(failure(scan()), "open " + nginx("loop") + ": too many levels of symbolic links");
}

TEST_F(Scan, PatternsAndOrder) {
  // One file reached by two patterns counts once; "*" takes a leading dot;
  // names come in byte order, capitals first; links are followed.
  tmp.Write("elsewhere/target.conf", web + "/fullchain.pem\n");
  for (const char* f :
       {"usr/local/etc/nginx/b.conf", "usr/local/etc/nginx/B.conf", "usr/local/etc/nginx/.hidden.conf",
        "usr/local/etc/nginx/sites/a.conf", "usr/local/etc/nginx/.d/z.conf"}) {
    tmp.Write(f, web + "/fullchain.pem\n");
  }
  ASSERT_EQ(::symlink(tmp.Sub("elsewhere/target.conf").c_str(), nginx("linked.conf").c_str()), 0);
  ConfigScan twice({nginx("*.conf"), nginx("*/*.conf"), nginx("?.conf"), nginx("[bB].conf")});
  auto got = twice.UsedBy(web);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{nginx(".d/z.conf"), nginx(".hidden.conf"), nginx("B.conf"),
                                            nginx("b.conf"), nginx("linked.conf"), nginx("sites/a.conf")}));
}

TEST_F(Scan, MalformedPatternFails) {
  tmp.Write("usr/local/etc/nginx/a.conf", web + "/\n");
  for (const std::string& bad : {nginx("[ab.conf"), nginx("[!].conf"), nginx("[[:alpha:].conf")}) {
    auto got = ConfigScan({bad}).UsedBy(web);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_NE(got.error().Text().find("is malformed: a \"[\" is not closed"), std::string::npos);
  }
  for (const std::string& good :
       {nginx("[ab].conf"), nginx("[]a].conf"), nginx("[[:alpha:]].conf"), nginx("\\[*")}) {
    EXPECT_TRUE(ConfigScan({good}).UsedBy(web).ok()) << good;
  }
  EXPECT_EQ(*ConfigScan({nginx("[!b].conf")}).UsedBy(web), std::vector<std::string>{nginx("a.conf")});
}

TEST_F(Scan, ReadLimit) {
  const std::string needle = web + "/";
  struct Case {
    std::string name;
    size_t before;  // bytes before the needle
    bool found;
  };
  for (const auto& c : std::vector<Case>{{"ends_at_the_limit", kMaxConfigRead - needle.size(), true},
                                         {"crosses_the_limit", kMaxConfigRead - needle.size() + 1, false},
                                         {"after_the_limit", kMaxConfigRead + 10, false},
                                         {"across_a_read", 65536 - 3, true}}) {
    tmp.Write("usr/local/etc/nginx/big.conf", std::string(c.before, '#') + needle + "cert.pem\n");
    EXPECT_EQ(usedBy(web).size(), c.found ? 1u : 0u) << c.name;
  }
}

// The answer for many directories is kept while the tree is as it was, and
// read again after any change that could move it: each must then agree
// with a fresh search.
TEST_F(Scan, KeptUntilTheTreeChanges) {
  const std::string api = "/var/db/quorvane/pki/certificates/api";
  const std::string svc = "usr/local/etc/quorvane/fleet-relay/";
  struct Change {
    std::string name;
    std::function<void(const testsupport::TempDir&)> change;
    bool serviceDir = true;  // whether the service directory is there before
  };
  const std::vector<Change> changes = {
      {"file_added", [&](auto& t) { t.Write("usr/local/etc/nginx/api.conf", api + "/key.pem\n"); }},
      {"file_rewritten_in_place",
       // Same size, and its times set back: only the change time tells it.
       [&](auto& t) {
         t.Write("usr/local/etc/nginx/nginx.conf", "ssl_certificate " + api + "/fullchain.pem;\n");
       }},
      {"file_removed",
       [&](auto& t) { ASSERT_EQ(::unlink(t.Sub("usr/local/etc/nginx/nginx.conf").c_str()), 0); }},
      {"subdirectory_added", [&](auto& t) { t.Write("usr/local/etc/nginx/sites/api.conf", api + "/\n"); }},
      {"service_file_added",
       [&](auto& t) { t.Write(svc + "config.json", "{\"cert\": \"" + api + "/c\"}\n"); }},
      {"tree_removed", [&](auto& t) { std::filesystem::remove_all(t.Sub("usr/local/etc/nginx")); }},
      // Where the patterns lead to no directory yet.
      {"service_directory_made",
       [&](auto& t) {
         t.Write("usr/local/etc/quorvane/relay/config.json", "{\"cert\": \"" + api + "/c\"}\n");
       },
       false},
  };
  for (const bool kernel : {true, false})
    for (const auto& c : changes) {
      SCOPED_TRACE(c.name + (kernel ? " (kernel watch)" : " (stat)"));
      testsupport::ScopedKernelWatch mode(kernel);
      testsupport::TempDir t;
      std::vector<std::string> globs;
      for (const auto& g : ConfigGlobs()) globs.push_back(t.Sub(g));
      const ConfigScan s(globs);
      t.Write("usr/local/etc/nginx/nginx.conf", "ssl_certificate " + web + "/fullchain.pem;\n");
      if (c.serviceDir) t.Mkdir(svc);
      testsupport::AgeTree(t.path(), kOld);
      // UsedByEach of web and api, checked against a fresh search of each,
      // and how many times it read the files.
      auto each = [&] {
        uint64_t before = ScanReads();
        auto got = s.UsedByEach({web, api});
        EXPECT_TRUE(got.ok()) << got.error().Text();
        uint64_t reads = ScanReads() - before;
        if (got.ok()) {
          EXPECT_EQ((*got)[0], *s.UsedBy(web));
          EXPECT_EQ((*got)[1], *s.UsedBy(api));
        }
        return reads;
      };
      EXPECT_EQ(each(), 1u);
      EXPECT_EQ(each(), 0u);
      // Nothing but what the change touched moves: aging the tree would
      // touch every file and show a change where none was watched for.
      c.change(t);
      if (c.name == "file_rewritten_in_place")
        testsupport::SetTimes(t.Sub("usr/local/etc/nginx/nginx.conf"), kOld);
      EXPECT_EQ(each(), 1u);
    }
}

TEST(ScanPrefix, Fixed) {
  struct Case {
    std::string pattern, prefix;
  };
  for (const auto& c : std::vector<Case>{{"/usr/local/etc/nginx/*.conf", "/usr/local/etc/nginx"},
                                         {"/usr/local/etc/nginx/*/*.conf", "/usr/local/etc/nginx"},
                                         {"/usr/local/etc/quorvane/*/config.json", "/usr/local/etc/quorvane"},
                                         {"/a/b?/[c]/d", "/a"},
                                         {"/*/x", "/"},
                                         {"/etc/plain.conf", "/etc"}}) {
    EXPECT_EQ(fixedPrefix(c.pattern), c.prefix) << c.pattern;
  }
}

}  // namespace
}  // namespace certstore
