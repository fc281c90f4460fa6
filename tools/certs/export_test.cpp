// cert.export: the refusals of its plan, and the files it hands out as the
// openssl command reads them.
#include <string_view>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/rcd/names.h"
#include "internal/base/base64.h"
#include "internal/fsutil/files.h"
#include "tools/certs/testing/table.h"
#include "internal/fsutil/hidden.h"

namespace tools::certs {
namespace {

using testing::argsText;
using testing::Fixture;
using testing::str;

// Tests cert.export by its refusals, by its files and by an entry caught in the middle of a
// change. The plan cases compare the id and the wording of the first blocker, and the file cases
// decode the reply and let openssl find the leaf in it. Each test keeps an entry "web" in a fresh
// Fixture and calls the tool by name, apart from one that reads planExport directly. Where journal
// lines are counted, the journal is cleared after the setup so that only the export's own line
// remains.
std::string twoByte(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "é";
  return s;
}

struct PlanCase {
  std::string name;
  boost::json::object args;
  std::string id, message;  // the first blocker; "" when the export goes ahead
};

class ExportPlan : public ::testing::TestWithParam<PlanCase> {};

// Runs one row against a store with two entries: "web", which has its key, and "keyless", which
// has none. A row with an empty id must export; any other must be refused with exactly that id and
// message.
TEST_P(ExportPlan, RefusesWithTheFirstBlockerOrExports) {
  const PlanCase& c = GetParam();
  Fixture f;
  f.keep("web");
  auto leaf = pki::ParseCertDER(f.leaf.DER());
  ASSERT_TRUE(leaf.ok());
  base::Made made;
  ASSERT_TRUE(f.cd.store.Add("keyless", *leaf, {}, {.Purpose = "server", .Source = "import"}, {}, made).ok());
  f.journal.clear();
  // "web" is the default, and a row's own name replaces it, as "gone" and "keyless" do.
  boost::json::object args{{"name", "web"}};
  for (const auto& [k, v] : c.args) args[k] = v;
  auto r = f.call("cert.export", argsText(args));
  // One line whichever way it ends: a refused export is journalled just as a finished one is.
  ASSERT_EQ(f.journal.size(), 1u);
  if (c.id.empty()) {
    EXPECT_TRUE(r.ok()) << r.error().Text();
    EXPECT_NE(f.journal[0].find("outcome=done"), std::string::npos) << f.journal[0];
    return;
  }
  ASSERT_FALSE(r.ok());
  // Null for an error that is not a refusal, so a plain failure cannot pass as the expected
  // blocker.
  const rcd::Refusal* refusal = rcd::AsRefusal(r.error());
  ASSERT_NE(refusal, nullptr) << r.error().Text();
  EXPECT_EQ(refusal->ID, c.id);
  EXPECT_EQ(refusal->Reason, c.message);
  EXPECT_NE(f.journal[0].find("outcome=refused"), std::string::npos) << f.journal[0];
}

// Too short and too long share this text. The 12 is counted in characters and the 1024 in bytes,
// though the message says characters for both.
const std::string kWeak =
    "the password must be 12 to 1024 characters; the file leaves this machine and can be guessed at offline";

// The password rows sit on both sides of each limit. Eleven ASCII characters are too few, but
// twoByte(12) passes with 12 characters in 24 bytes; 1024 ASCII characters pass and 1025 do not;
// twoByte(600) has only 600 characters but 1200 bytes and is refused. The no_key_here row sends a
// password that is also weak, which fixes that the missing key is reported first. Row names use
// underscores because gtest allows only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportPlan,
    ::testing::Values(
        PlanCase{"missing",
                 {{"name", "gone"}, {"format", "pem"}},
                 "no-such-certificate",
                 "no certificate by that name: gone"},
        PlanCase{"key_outside_pkcs12",
                 {{"format", "pem"}, {"includeKey", true}, {"password", "correct horse battery"}},
                 "key-needs-pkcs12",
                 "a private key is exported only inside an encrypted PKCS#12 file; use format pkcs12 with a "
                 "password"},
        PlanCase{"stray_password",
                 {{"format", "der"}, {"password", "x"}},
                 "stray-password",
                 "password protects a PKCS#12 file, and format is der"},
        PlanCase{"pkcs12_without_includeKey",
                 {{"format", "pkcs12"}, {"password", "correct horse battery"}},
                 "pkcs12-needs-key",
                 "format pkcs12 carries the private key; set includeKey: true to say that is meant, or "
                 "export pem"},
        PlanCase{"no_key_here",
                 {{"name", "keyless"}, {"format", "pkcs12"}, {"includeKey", true}, {"password", "x"}},
                 "no-key",
                 "keyless has no private key on this machine to export"},
        PlanCase{"eleven_characters",
                 {{"format", "pkcs12"}, {"includeKey", true}, {"password", "12345678901"}},
                 "weak-password",
                 kWeak},
        PlanCase{"twelve_two_byte_characters",
                 {{"format", "pkcs12"}, {"includeKey", true}, {"password", twoByte(12)}},
                 "",
                 ""},
        PlanCase{"1024_ascii",
                 {{"format", "pkcs12"}, {"includeKey", true}, {"password", std::string(1024, 'p')}},
                 "",
                 ""},
        PlanCase{"1025_ascii",
                 {{"format", "pkcs12"}, {"includeKey", true}, {"password", std::string(1025, 'p')}},
                 "weak-password",
                 kWeak},
        PlanCase{"600_two_byte",
                 {{"format", "pkcs12"}, {"includeKey", true}, {"password", twoByte(600)}},
                 "weak-password",
                 kWeak},
        PlanCase{"unknown_format",
                 {{"format", "p12"}},
                 "bad-format",
                 R"(format "p12" is not one of pem, der, pkcs12, pkcs7)"}),
    [](const auto& info) { return info.param.name; });

// Reads the plan itself, since a refusal from the tool carries only the first blocker and not the
// would sentence or the warnings.
TEST(ExportPlan, SaysWhatItWouldReturnEvenWhenRefused) {
  Fixture f;
  f.keep("web");
  certcore::plan p = planExport(f.certs(), {.Name = "web", .Format = "p12"});
  // An unknown format falls back to the general wording, and the sentence is there despite the
  // blocker.
  EXPECT_EQ(p.would, "return the certificate of web");
  p = planExport(f.certs(), {.Name = "web", .Format = "pkcs12"});
  // The warning about the key goes with the format, so it appears although includeKey is not set
  // and the export is blocked.
  EXPECT_EQ(p.warnings.at(0).ID, "key-leaves");
  EXPECT_EQ(p.blockers.at(0).ID, "pkcs12-needs-key");
  p = planExport(f.certs(), {.Name = "web", .Format = "pkcs7"});
  // One intermediate, from the chain that f.keep stored with the leaf.
  EXPECT_EQ(p.would, "return the certificate and 1 intermediate(s) as a PKCS#7 bundle; no key of web");
}

// A key changed outside the agent to one that is not the certificate's is
// refused with what is wrong and what to do, not packed beside the
// certificate; what carries no key is still handed out.
TEST(ExportPlan, AKeyThatIsNotTheCertificatesIsNotExported) {
  Fixture f;
  f.keep("web");
  // f.ca's key is well formed but belongs to another certificate, so reading it succeeds and only
  // the comparison with the leaf can catch it. WriteFileAtomic returns an error that is empty on
  // success, hence ASSERT_FALSE.
  ASSERT_FALSE(fsutil::WriteFileAtomic(fsutil::Join(f.cd.store.path("web"), "key.pem"), f.ca.KeyPEM(), 0600));
  f.journal.clear();
  auto r = f.call("cert.export", argsText({{"name", "web"},
                                           {"format", "pkcs12"},
                                           {"includeKey", true},
                                           {"password", "correct horse battery"}}));
  ASSERT_FALSE(r.ok());
  const rcd::Refusal* refusal = rcd::AsRefusal(r.error());
  ASSERT_NE(refusal, nullptr) << r.error().Text();
  EXPECT_EQ(refusal->ID, "key-unreadable");
  EXPECT_EQ(
      refusal->Reason,
      "the private key of web cannot be used: key.pem is not the key of cert.pem (one of them was changed "
      "outside this agent), so no service can use the two together; put back the key the certificate "
      "was issued for, or delete the entry with cert.delete and issue or import it again");
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find("outcome=refused"), std::string::npos) << f.journal[0];

  // The pem path never reads the key, so the wrong key.pem does not stand in its way.
  auto pem = f.call("cert.export", argsText({{"name", "web"}, {"format", "pem"}}));
  EXPECT_TRUE(pem.ok()) << pem.error().Text();
}

struct FileCase {
  std::string format, filename, contentType;
  std::string read;  // the openssl command that prints the leaf's fingerprint from out.bin
};

class ExportFiles : public ::testing::TestWithParam<FileCase> {};

// Exports one format, writes the decoded bytes to out.bin and has openssl pull the leaf back out.
// The tool's sha256, the fixture's leaf and the leaf in the file must all give the same
// fingerprint.
TEST_P(ExportFiles, OpenSSLReadsTheFileAndItsLeafIsTheOneFingerprinted) {
  const FileCase& c = GetParam();
  Fixture f;
  f.keep("web");
  f.journal.clear();
  boost::json::object args{{"name", "web"}, {"format", c.format}};
  // Sent for pkcs12 alone, as the other formats are refused when either argument is set.
  if (c.format == "pkcs12") {
    args["includeKey"] = true;
    args["password"] = "correct horse battery";
  }
  auto r = f.call("cert.export", argsText(args));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(str(r->at("filename")), c.filename);
  EXPECT_EQ(str(r->at("content_type")), c.contentType);
  EXPECT_EQ(r->at("includes_key"), c.format == "pkcs12");
  auto bytes = base::DecodeBase64(str(r->at("base64")));
  ASSERT_TRUE(bytes.ok());
  ASSERT_FALSE(fsutil::WriteFileAtomic(f.work() + "/out.bin", *bytes, 0600));
  ASSERT_FALSE(fsutil::WriteFileAtomic(f.work() + "/leaf.pem", f.leaf.PEM(), 0644));
  // Worked out by openssl from the fixture's own leaf, so the expected value does not come from
  // the code under test. cut keeps what follows the "=", and tr drops the line end that the
  // reply's field does not have.
  std::string want =
      f.sh("openssl x509 -in leaf.pem -noout -fingerprint -sha256 | cut -d= -f2 | tr -d '\\n'");
  EXPECT_EQ(str(r->at("sha256")), want);
  // x509 reads the first certificate it is given. For pkcs7 the command prints the intermediate
  // too, so a match also shows that the leaf comes first.
  std::string got = f.sh(c.read + " | openssl x509 -noout -fingerprint -sha256 | cut -d= -f2 | tr -d '\\n'");
  EXPECT_EQ(got, want);
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find(fmt::format("outcome=done format={} includeKey={} detail=\"\"", c.format,
                                          c.format == "pkcs12")),
            std::string::npos)
      << f.journal[0];
  // Looks for part of the password rather than all of it, so that a shortened copy would be found
  // as well.
  EXPECT_EQ(f.journal[0].find("correct horse"), std::string::npos) << "the password reached the log";
  if (c.format == "pkcs12") {
    // 2>&1 brings in what openssl writes to its error stream, so that the descriptions are found
    // on either stream.
    std::string info =
        f.sh("openssl pkcs12 -info -in out.bin -passin 'pass:correct horse battery' -noout 2>&1");
    // Fixes the protection of the file: a SHA-256 MAC, and AES-256-CBC with a PBKDF2 key for the
    // certificates and for the key bag alike. A library default that changed would show up here.
    for (const char* want :
         {"MAC: sha256, Iteration 2048",
          "PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256",
          "Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"}) {
      EXPECT_NE(info.find(want), std::string::npos) << want << " in\n" << info;
    }
  }
}

// Each read command must put a PEM certificate on its output for the pipe in the test. For pkcs12,
// -clcerts leaves out the CA certificates and -nokeys the private key, so the leaf is what
// remains.
INSTANTIATE_TEST_SUITE_P(
    Formats, ExportFiles,
    ::testing::Values(
        FileCase{"pem", "web.pem", "application/x-pem-file", "openssl x509 -in out.bin"},
        FileCase{"der", "web.cer", "application/pkix-cert", "openssl x509 -inform der -in out.bin"},
        FileCase{"pkcs7", "web.p7b", "application/x-pkcs7-certificates",
                 "openssl pkcs7 -inform der -in out.bin -print_certs"},
        FileCase{"pkcs12", "web.p12", "application/x-pkcs12",
                 "openssl pkcs12 -in out.bin -passin 'pass:correct horse battery' -nokeys -clcerts"}),
    [](const auto& info) { return info.param.format; });

// An entry caught between the two renames of its replacement (here by
// this process, which still runs) is named, never missing: cert.list puts
// it among the unreadable, and cert.export refuses it as unreadable, both
// naming the process that is changing it.
TEST(ExportWhileReplaced, AnEntryBeingReplacedIsNamedNotMissing) {
  Fixture f;
  f.keep("web");
  // An untouched neighbour, which shows that one entry in the middle of a change does not hide the
  // others or fail the whole list.
  f.keep("api");
  // The hidden name carries the entry's name, the process that made it and a suffix. With Self()
  // as the maker the process is certain to be running, so the entry counts as being changed and
  // not as left behind.
  const std::string aside =
      f.cd.store.Dir + "/.web.old-" + fsutil::MakerText(fsutil::Self()) + "-0011223344556677";
  // From here on no directory called "web" exists, and the hidden one is the only trace of the
  // entry.
  ASSERT_EQ(::rename(f.cd.store.path("web").c_str(), aside.c_str()), 0);
  const std::string kChanging = "being changed by process " + std::to_string(::getpid());

  auto listed = f.call("cert.list", "{}");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  const auto& certs = listed->at("certificates").as_array();
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(str(certs[0].at("name")), "api");
  const auto& unreadable = listed->at("unreadable").as_array();
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(str(unreadable[0].at("name")), "web");
  EXPECT_EQ(str(unreadable[0].at("reason")), kChanging);

  auto exported = f.call("cert.export", argsText({{"name", "web"}, {"format", "pem"}}));
  ASSERT_FALSE(exported.ok());
  const rcd::Refusal* refusal = rcd::AsRefusal(exported.error());
  ASSERT_NE(refusal, nullptr) << exported.error().Text();
  // Not no-such-certificate, which would tell the caller that the entry is gone when it is only
  // being replaced.
  EXPECT_EQ(refusal->ID, "unreadable");
  EXPECT_EQ(refusal->Reason, kChanging);

  // With the directory back under its name the same export succeeds, so the refusal followed the
  // state on disk and left nothing behind.
  ASSERT_EQ(::rename(aside.c_str(), f.cd.store.path("web").c_str()), 0);
  EXPECT_TRUE(f.call("cert.export", argsText({{"name", "web"}, {"format", "pem"}})).ok());
}

}  // namespace
}  // namespace tools::certs
