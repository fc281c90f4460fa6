/*
 * Runs ReadCredential on real entries of a temporary directory made anew for each row, and redact
 * on plain strings. A row's make function puts a file, directory, pipe or link at "cred", or
 * nothing at all, and the body expects either the secret or a certain error. CheckCredential then
 * has to agree with ReadCredential, down to the error's text.
 */
#include "acme/dnsprovider/credential.h"

#include <functional>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"

namespace dnsprovider {
namespace {

// An empty errEnd means that the read must succeed; when it is filled, want is not looked at.
struct Case {
  std::string name;
  std::function<void(const testsupport::TempDir& d)> make;  // makes d/cred
  std::string want;                                         // the secret read
  std::string errEnd{};                                     // or how the error ends, after the path
};

// CheckCredential uses no field but the path, so the rest stays empty and this configuration would
// not pass Check.
Config withFile(const std::string& path) {
  Config c;
  c.CredentialFile = path;
  return c;
}

class ReadCredentialTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReadCredentialTest, Reads) {
  testsupport::TempDir d;
  // An ASSERT that fails inside make leaves only that function; the body still runs on, with the
  // test already marked as failed.
  GetParam().make(d);
  const std::string path = d.Sub("cred");
  auto got = ReadCredential(path);
  if (GetParam().errEnd.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->view(), GetParam().want);
    EXPECT_FALSE(CheckCredential(withFile(path)));
    return;
  }
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrCredential));
  // The path differs on every run, so a row holds only the words after it, and the text is put
  // together here from identity, setting, path, ending and remedy.
  EXPECT_EQ(got.error().Text(), "dns provider credential: acme.dnsProviders[].credentialFile " + path +
                                    GetParam().errEnd + "; " + std::string(kCredentialFile.remedy));
  auto err = CheckCredential(withFile(path));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), got.error().Text());
}

void file(const testsupport::TempDir& d, std::string text, unsigned mode = 0600) {
  // Under a umask of 022, a file created with mode 0602 would end up as 0600 and be accepted, so
  // the mode is set once more after the write.
  d.Write("cred", text, mode);
  ::chmod(d.Sub("cred").c_str(), mode);  // the umask may have taken bits away
}

// exactly_4096 and over_4096 stand on both sides of kMaxCredential. Mode 0602 gives others no
// right to read, only to write, and is refused all the same.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadCredentialTest,
    ::testing::Values(
        Case{"trimmed", [](const auto& d) { file(d, "\n  s3cr3t-token \r\n"); }, "s3cr3t-token"},
        Case{"mode_0400", [](const auto& d) { file(d, "tok", 0400); }, "tok"},
        Case{"exactly_4096", [](const auto& d) { file(d, std::string(4096, 'k')); }, std::string(4096, 'k')},
        Case{"mode_0640", [](const auto& d) { file(d, "tok", 0640); }, "",
             " is mode 0640; it holds a secret, so only its owner may read it (chmod 0600)"},
        Case{"mode_0602", [](const auto& d) { file(d, "tok", 0602); }, "",
             " is mode 0602; it holds a secret, so only its owner may read it (chmod 0600)"},
        Case{"over_4096", [](const auto& d) { file(d, std::string(4097, 'k')); }, "",
             " is larger than 4096 bytes"},
        Case{"blank", [](const auto& d) { file(d, " \n\t\r\n "); }, "", " holds only white space"},
        Case{"missing", [](const auto&) {}, "", " does not exist"},
        Case{"directory", [](const auto& d) { d.Mkdir("cred"); }, "", " is a directory, not a regular file"},
        // A named pipe nobody writes to must not hold the read.
        Case{"fifo", [](const auto& d) { ASSERT_EQ(::mkfifo(d.Sub("cred").c_str(), 0600), 0); }, "",
             " is a named pipe, not a regular file"},
        Case{"symlink_to_good_file",
             [](const auto& d) {
               // The target would be accepted if it were named directly, so the refusal can only
               // come from the link.
               d.Write("real", "tok", 0600);
               ASSERT_EQ(::symlink(d.Sub("real").c_str(), d.Sub("cred").c_str()), 0);
             },
             "", " is a symbolic link, which is not followed here"}),
    [](const auto& info) { return info.param.name; });

TEST(ReadCredential, UnreadableToItsOwnerOnly) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 0000";
  testsupport::TempDir d;
  // Mode 0000 gives group and others nothing, so the rule on modes is met and the failure comes
  // from opening the file.
  file(d, "tok", 0000);
  auto got = ReadCredential(d.Sub("cred"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "dns provider credential: acme.dnsProviders[].credentialFile " +
                                    d.Sub("cred") + " cannot be opened: permission denied; " +
                                    std::string(kCredentialFile.remedy));
}

struct RedactCase {
  std::string name, text, secret, want;
};

class Redact : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redact, Replaces) { EXPECT_EQ(redact(GetParam().text, GetParam().secret), GetParam().want); }

// In redacted_then_cut, 296 letters and the 10 characters of "[redacted]" make 306; the cut at 300
// leaves "[red". The three dots come after the cut, so a shortened text is 303 bytes long. In
// short_secret_cut a secret of 3 characters is not replaced, and the cut at 300 keeps its first
// letter.
INSTANTIATE_TEST_SUITE_P(
    Table, Redact,
    ::testing::Values(
        RedactCase{"every_copy", "bad token abcd, abcdabcd", "abcd",
                   "bad token [redacted], [redacted][redacted]"},
        RedactCase{"short_secret_kept", "bad token abc", "abc", "bad token abc"},
        RedactCase{"empty_secret", "nothing to hide", "", "nothing to hide"},
        RedactCase{"cut_at_300", std::string(301, 'x'), "secret", std::string(300, 'x') + "..."},
        RedactCase{"exactly_300", std::string(300, 'x'), "secret", std::string(300, 'x')},
        // Redaction comes first, so a secret across the cut leaves no part.
        RedactCase{"redacted_then_cut", std::string(296, 'x') + "SECRETVALUE", "SECRETVALUE",
                   std::string(296, 'x') + "[red..."},
        RedactCase{"short_secret_cut", std::string(299, 'x') + "abc", "abc", std::string(299, 'x') + "a..."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dnsprovider
