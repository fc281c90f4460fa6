#include "pki/certstore/usage.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"

namespace certstore {
namespace {

// A configuration tree in a temporary directory, scanned with the three
// patterns the tools use, rooted there.
class Scan : public ::testing::Test {
 protected:
  ConfigScan scan() const {
    std::vector<std::string> globs;
    for (const auto& g : ConfigGlobs()) globs.push_back(tmp.Sub(g));
    return ConfigScan(globs);
  }
  std::vector<std::string> usedBy(const std::string& dir) const {
    auto got = scan().UsedBy(dir);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? *got : std::vector<std::string>{};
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

TEST_F(Scan, MissingTreeNamesNothing) { EXPECT_EQ(usedBy(web), std::vector<std::string>{}); }

TEST_F(Scan, UnreadableTreeFails) {
  tmp.Mkdir("usr/local/etc");
  // A loop cannot be listed, even by root.
  ASSERT_EQ(::symlink(nginx("").c_str(), tmp.Sub("usr/local/etc/nginx").c_str()), 0);
  auto got = scan().UsedBy(web);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "open " + tmp.Sub("usr/local/etc/nginx") + ": too many levels of symbolic links");
}

TEST_F(Scan, UnreadableSubdirectoryFails) {
  tmp.Write("usr/local/etc/nginx/nginx.conf", web + "/\n");
  tmp.Mkdir("usr/local/etc/nginx/sites");
  ASSERT_EQ(::symlink(nginx("loop").c_str(), nginx("loop").c_str()), 0);
  auto got = scan().UsedBy(web);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "open " + nginx("loop") + ": too many levels of symbolic links");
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
