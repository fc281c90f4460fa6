/*
 * Runs OpenFence against temporary folders and a fake host root, and checks the fence it returns,
 * the files it leaves, the log lines and the exact error texts. Tests that give a path of their
 * own skip the default folder's rules; those that leave it blank go through them. The
 * parameterised DefaultFolder cases each prepare one state of the folder or its parent and expect
 * either a repaired folder or one refusal.
 */
#include "fleet/open.h"

#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/root/root.h"
#include "internal/base/log.h"
#include "testsupport/fakeroot.h"
#include "testsupport/logcapture.h"
#include "testsupport/pki.h"

namespace fleet {
namespace {

using Logs = testsupport::LogCapture;

// Without a second argument there is no masters' authority, so the fence opens without requiring
// proofs.
config::MCPConfig withFile(std::string fleetTermFile, std::string ca = "") {
  config::MCPConfig c;
  c.fleetTermFile = std::move(fleetTermFile);
  c.fleetMasterCAFile = std::move(ca);
  return c;
}

// Must equal the ending withHint appends, leading space included, because the tests compare whole
// texts.
const std::string kHint = " (set mcp.fleetTermFile to \"off\" to run without the fleet term fence)";

// The blanks, tab and newline are trimmed before the word is compared. No fake root is needed, as
// OpenFence returns before it touches a file.
TEST(OpenFence, OffInAnySpelling) {
  for (const char* off : {"off", " OFF ", "None", "false", "\tDisabled\n"}) {
    Logs logs;
    auto f = OpenFence("host", withFile(off));
    ASSERT_TRUE(f.ok()) << off << ": " << f.error().Text();
    EXPECT_EQ(*f, nullptr) << off;
    EXPECT_TRUE(logs.Has("agentsvc: WARNING the fleet term fence is DISABLED by configuration")) << off;
  }
}

// The message quotes the trimmed path and ends without kHint.
TEST(OpenFence, RelativePathRefused) {
  auto f = OpenFence("host", withFile(" var/db/fence.json "));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(),
            "mcp.fleetTermFile \"var/db/fence.json\" is neither an absolute path nor a way of saying off");
}

TEST(OpenFence, ConfiguredPathIsUsedAsGiven) {
  testsupport::FakeRoot root;
  testsupport::TempDir dir;
  std::string path = dir.Sub("a/b/fence.json");
  // An older file under the host root is left alone: only the default fence
  // takes it over.
  root.Write("var/db/quorvane/host/fleet-term.json", "{\"term\":9,\"master\":\"m9\"}", 0600);
  Logs logs;
  auto f = OpenFence("host", withFile(path));
  ASSERT_TRUE(f.ok()) << f.error().Text();
  ASSERT_NE(*f, nullptr);
  EXPECT_EQ((*f)->path(), path);
  // 0 and not 9: the term of the older file written above was not taken over.
  EXPECT_EQ((*f)->State().term, 0u);
  EXPECT_FALSE((*f)->Authenticated());
  struct stat st {};
  // The folder of a configured path is expected at 0700 too, although ensureFleetTermDir runs for
  // the default alone.
  ASSERT_EQ(::stat(dir.Sub("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(root.Sub("var/db/quorvane/host/fleet-term.json")));
  EXPECT_TRUE(
      logs.Has("agentsvc: WARNING the fleet term fence takes a master's term on its word: set "
               "mcp.fleetMasterCAFile so only a signed claim from a master certificate can raise it"));
  EXPECT_TRUE(logs.Has("agentsvc: fleet term fence " + path +
                       " (highest term seen 0, from \"\"; proof required: false)"));
}

// The error comes from working out the default path. It has to stay recognisable as ErrNoHostRoot
// after withHint has wrapped it.
TEST(OpenFence, DefaultNeedsAHostRoot) {
  testsupport::NoHostRoot noRoot;
  auto f = OpenFence("host", withFile(""));
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().Is(hostroot::ErrNoHostRoot)) << f.error().Text();
  EXPECT_TRUE(f.error().Text().ends_with(kHint)) << f.error().Text();
}

TEST(OpenFence, DefaultTakesOverTheOlderFile) {
  testsupport::FakeRoot root;
  root.Write("var/db/quorvane/host/fleet-term.json", "{\"term\":7,\"master\":\"m7\"}\n", 0600);
  Logs logs;
  // A single blank trims to nothing and so selects the default path.
  auto f = OpenFence("host", withFile(" "));
  ASSERT_TRUE(f.ok()) << f.error().Text();
  std::string def = root.path() + "/var/db/quorvane/fleet-term/host.json";
  std::string legacy = root.path() + "/var/db/quorvane/host/fleet-term.json";
  EXPECT_EQ((*f)->path(), def);
  EXPECT_EQ((*f)->State().term, 7u);
  // The new file has to hold the term on disk, not just in memory, because the older file is gone
  // afterwards.
  EXPECT_EQ(root.Read("var/db/quorvane/fleet-term/host.json"), "{\"term\":7,\"master\":\"m7\"}\n");
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_TRUE(logs.Has("agentsvc: fleet term fence moved from " + legacy + " to " + def));
  EXPECT_TRUE(logs.Has("agentsvc: fleet term fence " + def +
                       " (highest term seen 7, from \"m7\"; proof required: false)"));

  struct stat st {};
  ASSERT_EQ(::stat(root.Sub("var/db/quorvane/fleet-term").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// One state of the default folder: prepare sets it up under a fresh fake root before OpenFence
// runs, and error is the refusal expected, without kHint.
struct FolderCase {
  std::string name;
  std::function<void(testsupport::FakeRoot&)> prepare;
  std::string error;  // "" when the folder is accepted; {root} stands for the host root
  // Set for cases that give a folder to another uid, which an ordinary account may not do.
  bool needsRoot = false;
};

class DefaultFolder : public ::testing::TestWithParam<FolderCase> {};

// Accepted cases look at the folder afterwards; refused ones fill the placeholders in the expected
// text and compare it whole.
TEST_P(DefaultFolder, Rules) {
  const auto& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  testsupport::FakeRoot root;
  c.prepare(root);
  Logs logs;
  auto f = OpenFence("host", withFile(""));
  std::string dir = root.path() + "/var/db/quorvane/fleet-term";
  if (c.error.empty()) {
    ASSERT_TRUE(f.ok()) << f.error().Text();
    struct stat st {};
    // lstat and not stat, so that a link to a directory would not pass for the folder itself.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 takes in the set-id and sticky bits as well, so the mode must be 0700 with
    // none of them.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    return;
  }
  ASSERT_FALSE(f.ok());
  std::string want = c.error;
  // Replaces every occurrence; 6 is the length of "{root}", as 5 is that of "{uid}" below. The
  // loop ends because the text put in does not contain the placeholder.
  for (size_t at; (at = want.find("{root}")) != std::string::npos;) want.replace(at, 6, root.path());
  for (size_t at; (at = want.find("{uid}")) != std::string::npos;)
    want.replace(at, 5, std::to_string(::geteuid()));
  EXPECT_EQ(f.error().Text(), want + kHint);
}

// Sets the mode by chmod because the umask cuts the one given at creation: under umask 022 a
// folder asked for as 0775 comes out as 0755, and ParentWritableByGroup would have nothing to
// refuse.
void mkdirMode(testsupport::FakeRoot& r, const std::string& rel, mode_t mode) {
  r.Mkdir(rel);
  ::chmod(r.Sub(rel).c_str(), mode);
}

// The name of each case becomes part of its test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultFolder,
    ::testing::Values(
        FolderCase{"Fresh", [](auto&) {}, ""},
        FolderCase{"ModeRepaired", [](auto& r) { mkdirMode(r, "var/db/quorvane/fleet-term", 0755); }, ""},
        FolderCase{"ParentWritableByGroup", [](auto& r) { mkdirMode(r, "var/db/quorvane", 0775); },
                   "fleet term folder's parent {root}/var/db/quorvane can be written by accounts other than "
                   "its owner (-rwxrwxr-x)"},
        FolderCase{
            "ParentOfAnotherUser",
            [](auto& r) {
              // 0755 passes the test of the write bits, which comes first, so the owner is what
              // gets refused.
              mkdirMode(r, "var/db/quorvane", 0755);
              (void)!::chown(r.Sub("var/db/quorvane").c_str(), 4242, 4242);
            },
            "fleet term folder's parent {root}/var/db/quorvane belongs to uid 4242, neither root nor this "
            "agent's uid {uid}",
            true},
        FolderCase{"FolderOfAnotherUser",
                   [](auto& r) {
                     // The mode is already right, which leaves the owner as the one thing wrong
                     // with the folder.
                     mkdirMode(r, "var/db/quorvane/fleet-term", 0700);
                     (void)!::chown(r.Sub("var/db/quorvane/fleet-term").c_str(), 4242, 4242);
                   },
                   "fleet term folder {root}/var/db/quorvane/fleet-term belongs to uid 4242, not to this "
                   "agent's uid {uid}",
                   true},
        FolderCase{"FolderIsALink",
                   [](auto& r) {
                     // The link leads to a real directory, so an open that followed it would
                     // succeed; the refusal shows that the link itself is judged.
                     r.Mkdir("elsewhere");
                     r.Mkdir("var/db/quorvane");
                     std::filesystem::create_directory_symlink(r.Sub("elsewhere"),
                                                               r.Sub("var/db/quorvane/fleet-term"));
                   },
                   "fleet term folder {root}/var/db/quorvane/fleet-term is not a directory"},
        FolderCase{"FolderIsAFile", [](auto& r) { r.Write("var/db/quorvane/fleet-term", "x", 0600); },
                   "fleet term folder {root}/var/db/quorvane/fleet-term is not a directory"}),
    [](const auto& info) { return info.param.name; });

TEST(OpenFence, MastersAuthorityRequiresProofs) {
  testsupport::TempDir dir;
  const std::string other =
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
      "-----END PUBLIC KEY-----\n";
  // The public key ahead of the certificate has to be passed over: one certificate anywhere in the
  // file is enough.
  dir.Write("masters.pem", other + testsupport::Authority("fleet masters").PEM());
  Logs logs;
  // The blanks around the masters' path are trimmed like those around the fence's path.
  auto f = OpenFence("host", withFile(dir.Sub("fence.json"), " " + dir.Sub("masters.pem") + " "));
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_TRUE((*f)->Authenticated());
  EXPECT_FALSE(logs.Has("takes a master's term on its word"));
  EXPECT_TRUE(logs.Has("(highest term seen 0, from \"\"; proof required: true)"));
}

TEST(OpenFence, MastersAuthorityErrors) {
  testsupport::TempDir dir;
  // Not an empty file: it holds a well-formed PEM block that is no certificate, so reading
  // succeeds and the count of certificates is what fails.
  dir.Write("empty.pem",
            "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
            "-----END PUBLIC KEY-----\n");
  // The fence itself opens first; the masters' file then ends start-up. Comparing the whole text
  // also shows that kHint is absent.
  auto none = OpenFence("host", withFile(dir.Sub("fence.json"), dir.Sub("empty.pem")));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(),
            "mcp.fleetMasterCAFile " + dir.Sub("empty.pem") +
                " holds no PEM certificate; point mcp.fleetMasterCAFile at a file that holds the fleet masters' "
                "authority certificates in PEM");

  auto missing = OpenFence("host", withFile(dir.Sub("fence.json"), dir.Sub("nope.pem")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "mcp.fleetMasterCAFile " + dir.Sub("nope.pem") +
                " does not exist; point mcp.fleetMasterCAFile at a regular file of at most 1048576 bytes "
                "that holds "
                "the fleet masters' authority certificates in PEM and that this agent's user can read");
}

TEST(OpenFence, UntrustedFenceFileStopsStartUp) {
  testsupport::TempDir dir;
  // The content is a plain term and master, so the mode 0666 is what the refusal is about. Unlike
  // the masters' file errors, this one comes from opening the fence and therefore carries kHint.
  dir.Write("fence.json", "{\"term\":3,\"master\":\"m3\"}", 0666);
  auto f = OpenFence("host", withFile(dir.Sub("fence.json")));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(), "fence: " + dir.Sub("fence.json") +
                                  " can be written by others than its owner; refusing to trust it" + kHint);
}

}  // namespace
}  // namespace fleet
