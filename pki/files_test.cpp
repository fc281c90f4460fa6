#include "pki/files.h"

#include <cerrno>
#include <filesystem>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "pki/authority.h"
#include "pki/material.h"
#include "pki/rollover.h"
#include "pki/testing/workdir.h"

namespace pki {
namespace {

using testing::Workdir;

TEST(Files, ReadKeyRefusesKeysOthersCanRead) {
  Workdir w;
  testing::MakeChain(w);
  const std::string path = w.Sub("leaf.key");
  for (unsigned mode : {0640u, 0604u, 0660u}) {
    ::chmod(path.c_str(), mode);
    auto k = readKey(path);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().Text(),
              path + " is readable by others (mode " + base::Octal4(mode) + "); it must be 0600");
  }
  ::chmod(path.c_str(), 0600);
  EXPECT_TRUE(readKey(path).ok());
  auto missing = readKey(w.Sub("none.key"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  w.Write("bad.key", "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n", 0600);
  auto bad = readKey(w.Sub("bad.key"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with(w.Sub("bad.key") + ": the private key cannot be read: "));
}

// A key is judged on the file read: a link is followed and the mode of the
// file it names is what counts, and anything but a regular file is refused
// (a named pipe nobody writes to never holds the read); the certificate
// store reads its keys the same way.
TEST(Files, ReadKeyJudgesTheFileRead) {
  Workdir w;
  testing::MakeChain(w);
  ::chmod(w.Sub("leaf.key").c_str(), 0600);
  ASSERT_EQ(::symlink(w.Sub("leaf.key").c_str(), w.Sub("link.key").c_str()), 0);
  w.Write("open.key", w.Read("leaf.key"));
  ::chmod(w.Sub("open.key").c_str(), 0644);
  ASSERT_EQ(::symlink(w.Sub("open.key").c_str(), w.Sub("link-open.key").c_str()), 0);
  ASSERT_EQ(::mkfifo(w.Sub("fifo.key").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(w.Sub("dir.key").c_str(), 0700), 0);
  struct Case {
    std::string file, want;
  };
  for (const auto& c : {Case{"link-open.key", " is readable by others (mode 0644); it must be 0600"},
                        Case{"fifo.key", " is not a regular file"}, Case{"dir.key", " is not a regular file"}}) {
    auto k = readKey(w.Sub(c.file));
    ASSERT_FALSE(k.ok()) << c.file;
    EXPECT_EQ(k.error().Text(), w.Sub(c.file) + c.want);
    EXPECT_NE(k.error().Errno(), ENOENT) << c.file;
  }
  EXPECT_TRUE(readKey(w.Sub("leaf.key")).ok());
  EXPECT_TRUE(readKey(w.Sub("link.key")).ok());
}

TEST(Files, ReadCertWantsExactlyOne) {
  Workdir w;
  testing::MakeChain(w);
  w.Write("two.pem", w.Read("root.pem") + w.Read("inter.pem"));
  w.Write("none.pem", w.Read("leaf.key"));
  struct Case {
    std::string file;
    std::string want;
  };
  for (const auto& c :
       {Case{"two.pem", w.Sub("two.pem") + " holds 2 certificates, not one"},
        Case{"none.pem", w.Sub("none.pem") + " holds 0 certificates, not one"}, Case{"root.pem", ""}}) {
    auto got = readCert(w.Sub(c.file));
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.file;
    } else {
      ASSERT_FALSE(got.ok()) << c.file;
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(Files, IssuerIDAndCRLURL) {
  Workdir w;
  testing::MakeChain(w);
  Cert c = testing::CertOf(w.Read("inter.pem"));
  const std::string id = IssuerID(c);
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(CRLURL("https://h.example/pki/crl", c), "https://h.example/pki/crl/" + id + ".crl");
  EXPECT_EQ(CRLURL("https://h.example/pki/crl/", c), "https://h.example/pki/crl/" + id + ".crl");
}

TEST(Files, RetiredEntries) {
  Workdir w;
  base::Made made;
  auto a = Create(w.Sub("pki/authority"), "h", {}, {}, made);
  ASSERT_TRUE(a.ok());
  base::Made rolledOver;
  auto b = Rollover(*a, {}, base::Time::Now(), rolledOver);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  const std::string retired = a->Dir + "/retired";
  const std::string id = IssuerID(a->Intermediate);

  // Hidden directories (a half-removed one) and plain files are passed over.
  std::filesystem::create_directory(retired + "/.0123456789abcdef.gone");
  w.Write("pki/authority/retired/notes.txt", "x");
  auto listed = readRetired(a->Dir, a->Root);
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, id);

  // A directory not named by its certificate's issuer id is refused.
  std::filesystem::rename(retired + "/" + id, retired + "/0000000000000000");
  auto renamed = readRetired(a->Dir, a->Root);
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().Text(),
            "the retired intermediate 0000000000000000 is inconsistent with the root or its key");
  std::filesystem::rename(retired + "/0000000000000000", retired + "/" + id);

  ::chmod((retired + "/" + id + "/intermediate.key").c_str(), 0644);
  auto open = readRetired(a->Dir, a->Root);
  ASSERT_FALSE(open.ok());
  EXPECT_TRUE(open.error().Text().starts_with("the retired intermediate " + id + " cannot sign: "));
}

TEST(Files, WriteFileSync) {
  Workdir w;
  const std::string path = w.Sub("f.txt");
  base::Made made;
  ASSERT_FALSE(WriteFileSync(path, "one", 0640, made));
  EXPECT_EQ(w.Read("f.txt"), "one");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A rename that cannot happen (a directory with something in it is in the
  // way) leaves the target and no temporary file behind.
  w.Write("d/inside", "keep");
  auto err = WriteFileSync(w.Sub("d"), "two", 0644, made);
  ASSERT_TRUE(err);
  EXPECT_EQ(w.Read("d/inside"), "keep");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(w.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d", "f.txt"}));
  EXPECT_TRUE(err.Text().starts_with("rename " + w.Sub(".d.tmp-"))) << err.Text();
}

}  // namespace
}  // namespace pki
