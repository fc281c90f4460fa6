/*
 * Tests the device installers from the outside: each form is built, read back by a separate
 * program (openssl, xmllint or Python) and compared with the root it came from. The publication
 * tests then follow one directory through a first run, a repeat, damage and a change of root,
 * using inodes to tell a kept file from a rewritten one. Their steps build on each other, so their
 * order matters. Every test works in its own temporary directory with freshly issued certificates.
 */
#include "pki/devicetrust/installer.h"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/proc/run.h"
#include "pki/checks.h"
#include "pki/material.h"
#include "testsupport/pki.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace devicetrust {
namespace {

namespace fs = std::filesystem;

// A self-signed authority certificate with the given common name.
pki::Cert makeRoot(const std::string& cn) {
  // Two calls with the same name must give different certificates: the publication test uses the
  // second one as its new root.
  auto made = testsupport::Issue({.subject = {{"O", "Test"}, {"CN", cn}}, .ca = true});
  return pki::Cert::Adopt(std::move(made.cert));
}

// Runs argv with dir as the working directory and returns its output. If Run gives an error, the
// test is marked failed and *code keeps its old value, so callers start it at -1.
std::string run(const std::vector<std::string>& argv, const std::string& dir, int* code) {
  auto out = proc::Run({.argv = argv, .dir = dir});
  if (!out.ok()) {
    ADD_FAILURE() << out.error().Text();
    return {};
  }
  *code = out->exit_code;
  return out->output;
}

// What Build should give for one format. Only the end of the instructions is compared, so the
// wording before it can change without touching the table.
struct FormCase {
  std::string format;
  std::string filename;
  std::string contentType;
  std::string instructionsEnd;
};

class Forms : public ::testing::TestWithParam<FormCase> {};

TEST_P(Forms, Build) {
  const auto& c = GetParam();
  pki::Cert root = makeRoot("Test Root");
  auto in = Build(root, c.format);
  ASSERT_TRUE(in.ok()) << in.error().Text();
  EXPECT_EQ(in->Format, c.format);
  EXPECT_EQ(in->Filename, c.filename);
  EXPECT_EQ(in->ContentType, c.contentType);
  EXPECT_FALSE(in->Signed);
  EXPECT_TRUE(in->Instructions.ends_with(c.instructionsEnd)) << in->Instructions;
  // Publish and Current compare files with a fresh Build, so two builds for one root have to agree
  // byte for byte.
  EXPECT_EQ(in->Data, Build(root, c.format)->Data);
  EXPECT_EQ(in->Data.find("PRIVATE KEY"), std::string::npos);

  // Each form read back by the openssl command gives the root.
  testsupport::TempDir tmp;
  // The file gets the name it is offered under; openssl runs in this directory, so argv needs no
  // path.
  tmp.Write(c.filename, in->Data);
  std::vector<std::string> argv;
  if (c.format == "pem")
    argv = {testsupport::Program("openssl"), "x509", "-in", c.filename, "-noout", "-fingerprint", "-sha256"};
  if (c.format == "der")
    argv = {testsupport::Program("openssl"),
            "x509",
            "-inform",
            "DER",
            "-in",
            c.filename,
            "-noout",
            "-fingerprint",
            "-sha256"};
  if (c.format == "p7b")
    argv = {testsupport::Program("openssl"), "pkcs7", "-inform", "DER", "-in", c.filename, "-print_certs"};
  if (argv.empty()) return;  // the profile has its own test
  int code = -1;
  const std::string out = run(argv, tmp.path(), &code);
  ASSERT_EQ(code, 0) << out;
  if (c.format == "p7b") {
    EXPECT_NE(out.find("subject=O = Test, CN = Test Root"), std::string::npos) << out;
    // The search starts at the first certificate's end marker: another issuer line after it would
    // mean that the bundle holds more than the root.
    EXPECT_EQ(out.find("issuer=O = Test, CN = Test Root", out.find("-----END CERTIFICATE-----")),
              std::string::npos);
  } else {
    // This compares text, so Fingerprint has to use the same upper-case digits and colons that
    // openssl prints.
    EXPECT_NE(out.find(pki::Fingerprint(root)), std::string::npos) << out;
  }
}

// The format doubles as the test's name, so it must be unique in this table and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Devicetrust, Forms,
                         ::testing::Values(FormCase{"pem", "quorvane-root.crt", "application/x-x509-ca-cert",
                                                    "Certificates, Authorities, Import."},
                                           FormCase{"der", "quorvane-root.cer", "application/pkix-cert",
                                                    "-CertStoreLocation Cert:\\LocalMachine\\Root"},
                                           FormCase{"mobileconfig", "quorvane-root.mobileconfig",
                                                    "application/x-apple-aspen-config",
                                                    "with the one on the appliance's console."},
                                           FormCase{"p7b", "quorvane-root.p7b",
                                                    "application/x-pkcs7-certificates",
                                                    "Import, and choose this file."}),
                         [](const auto& info) { return info.param.format; });

TEST(Devicetrust, UnknownFormatsAreRefused) {
  pki::Cert root = makeRoot("Test Root");
  // "PEM" and "Der" show that case counts; the thirty x's show that the message quotes just the
  // first 20 characters. For the shorter names substr(0, 20) is the whole name.
  for (const std::string& f : std::vector<std::string>{"PEM", "Der", "crt", std::string(30, 'x')}) {
    auto in = Build(root, f);
    ASSERT_FALSE(in.ok()) << f;
    EXPECT_EQ(in.error().Text(),
              "format \"" + f.substr(0, 20) + "\" is not one of pem, der, mobileconfig, p7b");
  }
}

struct EscCase {
  std::string name;
  std::string in;
  std::string want;
};

class Escaping : public ::testing::TestWithParam<EscCase> {};

TEST_P(Escaping, Esc) { EXPECT_EQ(esc(GetParam().in), GetParam().want); }

// Some literals are split before the b because a hex escape takes in every hex digit after it, and
// b is one. The control case gives its length, 4, so that the zero byte is kept; its two control
// bytes become two replacement characters. In noncharacter_fffe the bytes are well-formed UTF-8
// for U+FFFE, which XML excludes.
INSTANTIATE_TEST_SUITE_P(Devicetrust, Escaping,
                         ::testing::Values(EscCase{"markup", "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
                                           EscCase{"breaks", "\t\n\r", "&#x9;&#xA;&#xD;"},
                                           EscCase{"utf8_kept", "caf\xC3\xA9 \xE2\x9C\x93",
                                                   "caf\xC3\xA9 \xE2\x9C\x93"},
                                           EscCase{"bad_byte",
                                                   "a\xFF"
                                                   "b",
                                                   "a\xEF\xBF\xBD"
                                                   "b"},
                                           EscCase{"control", std::string("a\x01\0b", 4),
                                                   "a\xEF\xBF\xBD\xEF\xBF\xBD"
                                                   "b"},
                                           EscCase{"noncharacter_fffe", "\xEF\xBF\xBE", "\xEF\xBF\xBD"},
                                           EscCase{"replacement_kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
                                           EscCase{"astral_kept", "\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91"}),
                         [](const auto& info) { return info.param.name; });

// The profile for a root whose name needs escaping and trimming, read by
// xmllint and by Python's plistlib, which also works out the UUIDs on its
// own from the root's DER.
TEST(Devicetrust, ProfileParsesAsAPropertyList) {
  pki::Cert root = makeRoot("  R&D <Root> ");
  const std::string profile = Mobileconfig(root);
  EXPECT_EQ(profile, Mobileconfig(root));
  EXPECT_EQ(profile.find('\r'), std::string::npos);
  // The indent is made of tabs, so no line may begin with a space.
  EXPECT_EQ(profile.find("\n "), std::string::npos);
  EXPECT_TRUE(profile.ends_with("</dict>\n</plist>\n"));
  EXPECT_NE(profile.find("<string>R&amp;D &lt;Root&gt;</string>"), std::string::npos) << profile;
  // The apostrophe appears as a numeric reference; an XML reader turns it back into the plain
  // character.
  EXPECT_NE(profile.find("Adds the installation&#39;s root certificate authority"), std::string::npos);

  testsupport::TempDir tmp;
  tmp.Write("root.mobileconfig", profile);
  tmp.Write("root.der", root.DER());
  int code = -1;
  // The document type names a web address, and --nonet keeps xmllint from fetching it. With
  // --noout it prints only complaints, so empty output means the profile is well formed.
  std::string out =
      run({testsupport::Program("xmllint"), "--noout", "--nonet", "root.mobileconfig"}, tmp.path(), &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "");

  // The script works out its expectations from root.der, not from the C++ helpers. uuid(n) hashes
  // the certificate's digest followed by the byte n, sets the version and variant bits and uses
  // the first 16 bytes. The keys check fixes the exact outer keys and the count of eight inner
  // ones, so a key added to the profile must be added here too.
  const std::string script = R"(
import hashlib, plistlib, re
p = plistlib.load(open('root.mobileconfig', 'rb'))
der = open('root.der', 'rb').read()
c = p['PayloadContent'][0]
digest = hashlib.sha256(der).digest()
def uuid(n):
    h = bytearray(hashlib.sha256(digest + bytes([n])).digest())
    h[6] = (h[6] & 0x0F) | 0x80
    h[8] = (h[8] & 0x3F) | 0x80
    x = h.hex()
    return ('%s-%s-%s-%s-%s' % (x[0:8], x[8:12], x[12:16], x[16:20], x[20:32])).upper()
fp = ':'.join('%02X' % b for b in digest)
ident = 'org.quorvane.installation-root.' + digest[:8].hex()
shape = re.compile('^[0-9A-F]{8}-[0-9A-F]{4}-8[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$')
checks = {
  'content': c['PayloadContent'] == der,
  'cert-type': c['PayloadType'] == 'com.apple.security.root',
  'cert-file': c['PayloadCertificateFileName'] == 'quorvane-root.cer',
  'cert-name': c['PayloadDisplayName'] == 'R&D <Root>',
  'cert-id': c['PayloadIdentifier'] == ident + '.certificate',
  'cert-uuid': c['PayloadUUID'] == uuid(1) and shape.match(c['PayloadUUID']) is not None,
  'cert-version': c['PayloadVersion'] == 1,
  'name': p['PayloadDisplayName'] == 'R&D <Root>',
  'description': p['PayloadDescription'] == 'Trust R&D <Root>. SHA-256 ' + fp,
  'id': p['PayloadIdentifier'] == ident,
  'uuid': p['PayloadUUID'] == uuid(0) and shape.match(p['PayloadUUID']) is not None,
  'uuids-differ': p['PayloadUUID'] != c['PayloadUUID'],
  'removal': p['PayloadRemovalDisallowed'] is False,
  'type': p['PayloadType'] == 'Configuration',
  'org': p['PayloadOrganization'] == 'Quorvane',
  'keys': sorted(p) == sorted(['PayloadContent', 'PayloadDescription', 'PayloadDisplayName', 'PayloadIdentifier',
                               'PayloadOrganization', 'PayloadRemovalDisallowed', 'PayloadType', 'PayloadUUID',
                               'PayloadVersion']) and len(c) == 8,
}
print(' '.join(k for k, v in checks.items() if not v) or 'ok')
)";
  tmp.Write("check.py", script);
  out = run({testsupport::Program("python3"), "check.py"}, tmp.path(), &code);
  EXPECT_EQ(code, 0) << out;
  // On a mismatch the output holds the names of the checks that failed, so the message shows where
  // to look.
  EXPECT_EQ(out, "ok\n");
}

// The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so an
// unexpected special bit fails the comparison as well.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Compared before and after Publish, this shows that a file was left in place, which equal
// contents alone would not prove.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(Devicetrust, PublishWritesOnlyWhatDiffers) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Sub("public");
  // The directory starts at 0700 so that the check for 0755 below proves that Publish also sets
  // the mode of one that already exists.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  pki::Cert root = makeRoot("Test Root");
  const std::vector<std::string> all = {"quorvane-root.crt", "quorvane-root.cer",
                                        "quorvane-root.mobileconfig", "quorvane-root.p7b"};
  EXPECT_FALSE(Current(dir, root));

  std::vector<std::string> written;
  base::Made made;
  ASSERT_TRUE(Publish(dir, root, &written, made).ok());
  EXPECT_EQ(written, all);
  EXPECT_EQ(made.Changes, std::vector<std::string>{"wrote the device installers quorvane-root.crt, "
                                                   "quorvane-root.cer, quorvane-root.mobileconfig, "
                                                   "quorvane-root.p7b"});
  EXPECT_EQ(modeOf(dir), 0755u);
  for (const auto& f : all) EXPECT_EQ(modeOf(dir + "/" + f), 0644u) << f;
  EXPECT_TRUE(Current(dir, root));

  std::vector<ino_t> inodes;
  for (const auto& f : all) inodes.push_back(inodeOf(dir + "/" + f));
  // A fresh Made, so that the first run's entry can't be mistaken for a change made by this one.
  base::Made again;
  ASSERT_TRUE(Publish(dir, root, &written, again).ok());
  EXPECT_TRUE(written.empty());
  EXPECT_TRUE(again.Changes.empty());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(inodeOf(dir + "/" + all[i]), inodes[i]) << all[i];

  fs::remove(dir + "/quorvane-root.cer");
  // The right bytes and one more: a file that merely begins with the wanted contents must not pass
  // as current.
  tmp.Write("public/quorvane-root.p7b", Build(root, "p7b")->Data + "x");
  EXPECT_FALSE(Current(dir, root));
  ASSERT_TRUE(Publish(dir, root, &written, made).ok());
  // Only the missing and the altered file are listed, in format order, and the names from the
  // earlier runs are gone because Publish clears the vector.
  EXPECT_EQ(written, (std::vector<std::string>{"quorvane-root.cer", "quorvane-root.p7b"}));
  EXPECT_EQ(inodeOf(dir + "/quorvane-root.crt"), inodes[0]);
  EXPECT_TRUE(Current(dir, root));

  // A named pipe in an installer's place holds neither the check nor the
  // publication: it is not current, and the installer takes its place.
  fs::remove(dir + "/quorvane-root.crt");
  // An ordinary open for reading would wait here for a writer that never comes, and the test would
  // hang.
  ASSERT_EQ(::mkfifo((dir + "/quorvane-root.crt").c_str(), 0644), 0);
  EXPECT_FALSE(Current(dir, root));
  ASSERT_TRUE(Publish(dir, root, &written, made).ok());
  EXPECT_EQ(written, std::vector<std::string>{"quorvane-root.crt"});
  EXPECT_TRUE(Current(dir, root));

  // A new root changes every file, the profile's identifier and UUIDs with it.
  pki::Cert next = makeRoot("Test Root");
  // The new root has the same name as the old one, so the differences below come from the
  // certificate's bytes alone.
  EXPECT_FALSE(Current(dir, next));
  // Read now, because the next Publish replaces it.
  const std::string oldProfile = tmp.Read("public/quorvane-root.mobileconfig");
  ASSERT_TRUE(Publish(dir, next, &written, made).ok());
  EXPECT_EQ(written, all);
  const std::string newProfile = tmp.Read("public/quorvane-root.mobileconfig");
  // Returns the text of the first string element after the nth occurrence of key, counted from 0.
  // Each search starts one past the last hit, or it would find the same key again; 8 is the length
  // of "<string>". The certificate's dictionary comes before the profile's own fields, so for the
  // keys used here 0 is the certificate's value and 1 the profile's.
  auto value = [](const std::string& p, const std::string& key, size_t nth) {
    size_t at = 0;
    for (size_t i = 0; i <= nth; ++i) at = p.find("<key>" + key + "</key>", at + 1);
    size_t open = p.find("<string>", at) + 8;
    return p.substr(open, p.find("</string>", open) - open);
  };
  for (const char* key : {"PayloadUUID", "PayloadIdentifier"}) {
    for (size_t nth : {0, 1})
      EXPECT_NE(value(oldProfile, key, nth), value(newProfile, key, nth)) << key << nth;
  }
  // Only the profile's own description is compared: the certificate's is a fixed text, the same
  // for each root.
  EXPECT_NE(value(oldProfile, "PayloadDescription", 1), value(newProfile, "PayloadDescription", 1));
  EXPECT_TRUE(value(newProfile, "PayloadDescription", 1).ends_with(pki::Fingerprint(next)));
}

TEST(Devicetrust, PublishStopsAtTheFirstFileItCannotWrite) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Sub("public");
  // A directory that isn't empty can't be replaced by a file, so the third format fails after pem
  // and der have been written.
  tmp.Mkdir("public/quorvane-root.mobileconfig/in-the-way");
  pki::Cert root = makeRoot("Test Root");
  std::vector<std::string> written;
  base::Made made;
  base::Error err = Publish(dir, root, &written, made);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(written, (std::vector<std::string>{"quorvane-root.crt", "quorvane-root.cer"}));
  // Those written before it stand, and are said.
  EXPECT_EQ(made.Changes,
            std::vector<std::string>{"wrote the device installers quorvane-root.crt, quorvane-root.cer"});
  // p7b comes after the profile in Formats, so it was not tried.
  EXPECT_FALSE(fs::exists(dir + "/quorvane-root.p7b"));
  EXPECT_FALSE(Current(dir, root));

  // With a regular file where the parent directory should be, public can't be made and Publish
  // fails before the first format. The null pointer shows that the list of names is optional on
  // this path too.
  tmp.Write("file", "");
  base::Made none;
  EXPECT_FALSE(Publish(tmp.Sub("file/public"), root, nullptr, none).ok());
  EXPECT_TRUE(none.Changes.empty());
}

}  // namespace
}  // namespace devicetrust
