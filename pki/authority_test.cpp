/*
 * Exercises an authority end to end on real files: each test makes a scratch Workdir, creates an
 * authority in it, then issues from it, damages it or opens it again. Where OpenSSL's command line
 * can give the same answer, it is used as an independent check on the library's own. The helpers
 * create and issue record a failure and return an empty value, so a test that must not go on
 * checks that value itself. Refusals are compared by full message text, so a change of wording in
 * the authority shows up here. The OpenCase table drives one parameterised test through the states
 * Open meets on disk.
 */
#include "pki/authority.h"

#include <cctype>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "internal/ossl/ossl.h"
#include "pki/checks.h"
#include "pki/material.h"
#include "pki/summary.h"
#include "pki/testing/workdir.h"

namespace pki {
namespace {

using testing::Workdir;

constexpr auto kMinute = std::chrono::minutes(1);
constexpr auto kDay = std::chrono::hours(24);

// Gives lower-case hex, two digits a byte, to match what sha256sum prints. A null string, which is
// how OpenSSL reports an absent key identifier, gives "".
std::string hex(const ASN1_OCTET_STRING* s) {
  std::string out;
  for (int i = 0; s != nullptr && i < ASN1_STRING_length(s); ++i) {
    out += fmt::format("{:02x}", ASN1_STRING_get0_data(s)[i]);
  }
  return out;
}

// Lists the extended key usages as NIDs in the order the certificate holds them, so comparisons
// with it check order too. A certificate without the extension gives an empty list.
std::vector<int> ekus(const Cert& c) {
  std::vector<int> out;
  ossl::ExtKeyUsagePtr eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(c.get(), NID_ext_key_usage, nullptr, nullptr)));
  // X509_get_ext_d2i gives null when the extension is absent, so the pointer is tested before the
  // stack is counted.
  for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    out.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i)));
  }
  return out;
}

// Masks off the file type bits and keeps the permission, set-id and sticky bits, so a stray
// special bit also fails a comparison with 0600.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A helper that returns a value cannot use ASSERT, so a failure is recorded with EXPECT and an
// empty Authority comes back. The error text is read just when the expectation fails, because
// gtest evaluates the streamed part in that case alone.
Authority create(const Workdir& w, const std::string& host = "host.example",
                 base::Time now = base::Time::Now()) {
  base::Made made;
  auto a = Create(w.Sub("pki/authority"), host, {}, now, made);
  EXPECT_TRUE(a.ok()) << a.error().Text();
  return a.ok() ? *a : Authority();
}

// Takes the request by value so that a missing key can be filled in without touching the caller's.
// It expects success; tests of a refusal call Issue directly.
Cert issue(const Authority& a, IssueRequest req) {
  if (!req.PublicKey) req.PublicKey = *NewServiceKey();
  auto c = a.Issue(req);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : Cert();
}

TEST(Authority, CreateGivesWhatOpenSSLAccepts) {
  Workdir w;
  Authority a = create(w);
  ASSERT_TRUE(a.Root);
  const std::string dir = a.Dir;
  Cert leaf = issue(a, {.CommonName = "svc.example",
                        .Names = {"svc.example", "192.0.2.1"},
                        .Purpose = kPurposeServer,
                        .CRLBase = "https://host.example/pki/crl"});
  w.Write("leaf.pem", CertPEM({leaf}));
  // The root is the one trust anchor here; the intermediate is passed as untrusted, so it counts
  // just as a link that must itself verify up to the root.
  w.OpenSSL({"verify", "-purpose", "sslserver", "-CAfile", dir + "/root.crt", "-untrusted",
             dir + "/intermediate.crt", "leaf.pem"});

  std::string rootText = w.OpenSSL({"x509", "-noout", "-text", "-in", dir + "/root.crt"});
  std::string interText = w.OpenSSL({"x509", "-noout", "-text", "-in", dir + "/intermediate.crt"});
  std::string leafText = w.OpenSSL({"x509", "-noout", "-text", "-in", "leaf.pem"});
  // A path length of 1 leaves room for one authority below the root, and 0 on the intermediate
  // means that it can sign end certificates but no further authority.
  EXPECT_NE(rootText.find("CA:TRUE, pathlen:1"), std::string::npos) << rootText;
  EXPECT_NE(interText.find("CA:TRUE, pathlen:0"), std::string::npos) << interText;
  EXPECT_NE(interText.find("TLS Web Server Authentication, TLS Web Client Authentication"),
            std::string::npos);
  // The revocation list address is the request's CRLBase, a slash, the id of the issuing
  // intermediate and ".crl", so it names the issuer and not the leaf.
  EXPECT_NE(leafText.find("URI:https://host.example/pki/crl/" + IssuerID(a.Intermediate) + ".crl"),
            std::string::npos)
      << leafText;
  EXPECT_EQ(rootText.find("Authority Key Identifier"), std::string::npos);
  EXPECT_NE(rootText.find("ecdsa-with-SHA384"), std::string::npos);

  // Subject key identifiers: SHA-256 of the DER public key, first 20 bytes.
  struct Named {
    std::string file;
    Cert cert;
  };
  for (const auto& [file, cert] :
       {Named{dir + "/root.crt", a.Root}, Named{dir + "/intermediate.crt", a.Intermediate},
        Named{"leaf.pem", leaf}}) {
    std::string sum = w.Shell("openssl x509 -noout -pubkey -in " + file +
                              " | openssl pkey -pubin -outform DER | sha256sum");
    // Twenty bytes are 40 hex digits; sha256sum prints 64 and then a file name, so the rest is cut
    // off.
    EXPECT_EQ(hex(X509_get0_subject_key_id(cert.get())), sum.substr(0, 40)) << file;
  }
  // Each authority key identifier must equal the subject key identifier one step up: intermediate
  // to root here, leaf to intermediate below. Chain builders use this match to find the issuer.
  EXPECT_EQ(hex(X509_get0_authority_key_id(a.Intermediate.get())),
            hex(X509_get0_subject_key_id(a.Root.get())));
  EXPECT_EQ(hex(X509_get0_authority_key_id(leaf.get())), hex(X509_get0_subject_key_id(a.Intermediate.get())));

  // The issuer id is the start of openssl's fingerprint.
  std::string fp = w.OpenSSL({"x509", "-noout", "-fingerprint", "-sha256", "-in", dir + "/intermediate.crt"});
  std::string id;
  // Starts after the equals sign because the label before it also contains hex digits, as in
  // "sha256". Dropping the colons and lowering the case turns "AB:CD" into "abcd", the form of the
  // issuer id, which is the first 16 digits, or 8 bytes.
  for (char ch : fp.substr(fp.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) id += static_cast<char>(std::tolower(ch));
  }
  EXPECT_EQ(IssuerID(a.Intermediate), id.substr(0, 16));

  // Names, suffixes, files and modes.
  const std::string rootCN = CommonName(a.Root), interCN = CommonName(a.Intermediate);
  EXPECT_TRUE(rootCN.starts_with("Quorvane host.example Root ")) << rootCN;
  EXPECT_TRUE(interCN.starts_with("Quorvane host.example Intermediate ")) << interCN;
  // Both names end in the same eight characters, which ties a root and its intermediate together
  // as one pair.
  EXPECT_EQ(rootCN.substr(rootCN.size() - 8), interCN.substr(interCN.size() - 8));
  EXPECT_EQ(Describe(a.Root, base::Time::Now()).Subject,
            "CN=" + rootCN + ",OU=Installation authority,O=Quorvane");
  EXPECT_EQ(ekus(a.Intermediate), (std::vector<int>{NID_server_auth, NID_client_auth}));
  EXPECT_TRUE(ekus(a.Root).empty());
  EXPECT_TRUE(a.RootKeyPresent);
  EXPECT_EQ(a.Info.Hostname, "host.example");
  EXPECT_EQ(modeOf(dir), 0700u);
  // Private keys are for the owner alone, while the certificates and the JSON record below may be
  // read by others. The modes are compared exactly, so one that is too strict fails as well.
  for (const char* f : {"root.key", "intermediate.key"}) EXPECT_EQ(modeOf(dir + "/" + f), 0600u) << f;
  for (const char* f : {"root.crt", "intermediate.crt", "ca-chain.pem", "authority.json"}) {
    EXPECT_EQ(modeOf(dir + "/" + f), 0644u) << f;
  }
  // The order matters: the issuing intermediate comes first and the root last, as a TLS server
  // sends a chain.
  EXPECT_EQ(w.Read("pki/authority/ca-chain.pem"), CertPEM({a.Intermediate, a.Root}));
  // Nothing but the authority is left beside it.
  std::vector<std::string> siblings;
  // Directory order is unspecified, but one expected entry needs no sorting. A working directory
  // left over from Create would appear here as a second name.
  for (const auto& e : std::filesystem::directory_iterator(w.Sub("pki")))
    siblings.push_back(e.path().filename());
  EXPECT_EQ(siblings, std::vector<std::string>{"authority"});
}

TEST(Authority, CreateWithoutHostName) {
  Workdir w;
  // The placeholder "unnamed host" goes into the certificate names alone; the JSON record and Info
  // keep the host name empty, as it was given.
  Authority a = create(w, "");
  EXPECT_TRUE(CommonName(a.Root).starts_with("Quorvane unnamed host Root "));
  EXPECT_TRUE(CommonName(a.Intermediate).starts_with("Quorvane unnamed host Intermediate "));
  EXPECT_NE(w.Read("pki/authority/authority.json").find("\"hostname\": \"\""), std::string::npos);
  EXPECT_EQ(a.Info.Hostname, "");
}

// Once the new authority is renamed into place it is made: a flush of its
// parent that fails after that is the "unflushed" warning beside the
// authority as written, and one that fails before it (the working copy's)
// is the call's error with nothing left.
TEST(Authority, CreateAnswersWhatItMadeWhenAFlushFails) {
  Workdir w;
  const std::string dir = w.Sub("pki/authority");
  // The parent is made beforehand so that listing it after the failed Create works; a
  // directory_iterator on a missing directory throws. The returned error tests false on success.
  ASSERT_FALSE(fsutil::MkdirAll(w.Sub("pki"), 0700));
  {
    base::Made made;
    // Names no directory, so it meets the working copy's flush first. The enclosing block ends
    // this fault's lifetime before the second one is set up.
    fsutil::testing::DirFlushFault fault(1);
    auto a = Create(dir, "host.example", {}, {}, made);
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(made.Empty());
    EXPECT_FALSE(fsutil::Exists(dir));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(w.Sub("pki"))) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{});
  }
  base::Made made;
  // Bound to the parent directory, so the flushes of the working copy go through and the failure
  // falls after the rename.
  fsutil::testing::DirFlushFault fault(1, w.Sub("pki"));
  auto a = Create(dir, "host.example", {}, {}, made);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  // The change is reported along with the warning, so a caller learns both that the authority
  // exists and that its directory entry may not have reached the disk.
  EXPECT_EQ(made.Changes, std::vector<std::string>{"made the certificate authority in " + dir});
  ASSERT_EQ(made.Warnings.size(), 1u);
  EXPECT_EQ(made.Warnings[0].ID.Name(), "unflushed");
  auto opened = Open(dir);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  // Certificates compare by DER encoding, so this shows that the files hold the same certificates
  // as the returned authority, although Open parsed them afresh.
  EXPECT_EQ(opened->Root, a->Root);
  EXPECT_EQ(opened->Intermediate, a->Intermediate);
  EXPECT_TRUE(a->RootKeyPresent);
  EXPECT_EQ(opened->Info.Created, a->Info.Created);
  EXPECT_EQ(opened->Info.Hostname, "host.example");
  // The returned authority must still be able to sign after the warning, and the one read from
  // disk must recognise the leaf as its own.
  auto leaf = a->Issue({.CommonName = "x", .Names = {"x"}, .Purpose = kPurposeServer, .PublicKey = *NewServiceKey()});
  ASSERT_TRUE(leaf.ok()) << leaf.error().Text();
  EXPECT_TRUE(opened->Issued(*leaf));
}

TEST(Authority, CreateNeverReplaces) {
  Workdir w;
  Authority a = create(w);
  const std::string before = w.Read("pki/authority/root.crt");
  base::Made made;
  // The host name differs from the first call's, so if the directory were written over, root.crt
  // would change and the comparison below would fail.
  auto again = Create(a.Dir, "other", {}, {}, made);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), a.Dir + " already exists; an authority is never made over another");
  EXPECT_EQ(w.Read("pki/authority/root.crt"), before);

  // Moves the authority to the place where a rollover keeps the previous one. The directory itself
  // is now free, so the refusal that follows comes from the set-aside copy alone.
  ASSERT_EQ(::rename(a.Dir.c_str(), previousDir(a.Dir).c_str()), 0);
  auto aside = Create(a.Dir, "other", {}, {}, made);
  ASSERT_FALSE(aside.ok());
  // Is matches the kind of error even though the text adds the path and a reason to it.
  EXPECT_TRUE(aside.error().Is(ErrSetAside));
  EXPECT_EQ(aside.error().Text(),
            ErrSetAside.Text() + ": " + previousDir(a.Dir) +
                " holds the authority a rollover set aside; it is put back, never replaced");
  EXPECT_FALSE(fsutil::Exists(a.Dir));
  std::vector<std::string> siblings;
  for (const auto& e : std::filesystem::directory_iterator(w.Sub("pki")))
    siblings.push_back(e.path().filename());
  EXPECT_EQ(siblings, std::vector<std::string>{".authority.previous"});
}

// Open's refusals: each case damages a fresh authority and names the answer.
struct OpenCase {
  // Also used as the suffix of the generated test name, so it must be unique in the table and made
  // of letters, digits and underscores.
  std::string name;
  // Runs after the authority is complete and before Open reads it.
  std::function<void(const Workdir& w, const std::string& dir)> damage;
  // A function and not a plain string, because the messages contain the directory, which is known
  // once the test has made its Workdir.
  std::function<std::string(const std::string& dir)> want;  // "" when it opens
  // Extra expectations on the opened authority; it runs just for cases whose want is empty, and
  // may be left out.
  std::function<void(const Authority&)> check = nullptr;
};

class OpenCases : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenCases, RefuseOrOpen) {
  const auto& c = GetParam();
  Workdir w;
  Authority a = create(w);
  c.damage(w, a.Dir);
  auto opened = Open(a.Dir);
  std::string want = c.want(a.Dir);
  // An empty answer chooses the branch where Open must succeed; any other text must be the exact
  // error.
  if (want.empty()) {
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    if (c.check) c.check(*opened);
  } else {
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().Text(), want);
  }
}

// The targets already exist, so overwriting is asked for explicitly; without that option copy_file
// throws.
void copyFrom(const std::string& otherDir, const std::string& dir, std::initializer_list<const char*> files) {
  for (const char* f : files) {
    std::filesystem::copy_file(otherDir + "/" + f, dir + "/" + f,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// Makes a second, complete authority in the same Workdir. Its files are valid in themselves, so
// copying some of them over tests whether the pieces belong together, not whether they parse.
std::string otherAuthority(const Workdir& w) {
  base::Made made;
  auto b = Create(w.Sub("other/authority"), "other", {}, {}, made);
  EXPECT_TRUE(b.ok());
  return w.Sub("other/authority");
}

INSTANTIATE_TEST_SUITE_P(
    Authority, OpenCases,
    ::testing::Values(
        OpenCase{"missing", [](const Workdir&, const std::string& dir) { std::filesystem::remove_all(dir); },
                 [](const std::string&) { return ErrNoAuthority.Text(); }},
        OpenCase{
            "set_aside",
            [](const Workdir&, const std::string& dir) { std::filesystem::rename(dir, previousDir(dir)); },
            [](const std::string& dir) { return ErrSetAside.Text() + ": " + previousDir(dir); }},
        OpenCase{"root_key_0640",
                 [](const Workdir&, const std::string& dir) { ::chmod((dir + "/root.key").c_str(), 0640); },
                 [](const std::string& dir) {
                   return dir + "/root.key is readable by others (mode 0640); it must be 0600";
                 }},
        OpenCase{"intermediate_key_0644",
                 [](const Workdir&, const std::string& dir) {
                   ::chmod((dir + "/intermediate.key").c_str(), 0644);
                 },
                 [](const std::string& dir) {
                   // Unlike the root key's mode error, which stands alone, the intermediate's is
                   // wrapped in "cannot sign", since issuing depends on that key.
                   return "the authority in " + dir + " cannot sign: " + dir +
                          "/intermediate.key is readable by others (mode 0644); it must be 0600";
                 }},
        OpenCase{"root_crt_two_certificates",
                 [](const Workdir&, const std::string& dir) {
                   // Doubling the PEM text gives two well-formed blocks. The count is what gets
                   // refused, even though both are the same certificate.
                   std::string pem = *fsutil::ReadFile(dir + "/root.crt");
                   (void)fsutil::WriteFileAtomic(dir + "/root.crt", pem + pem, 0644);
                 },
                 [](const std::string& dir) {
                   return "the authority in " + dir + " is incomplete: " + dir +
                          "/root.crt holds 2 certificates, not one";
                 }},
        OpenCase{"foreign_intermediate_key",
                 [](const Workdir& w, const std::string& dir) {
                   // Replaces the key alone, so the intermediate's own certificate no longer
                   // matches it.
                   copyFrom(otherAuthority(w), dir, {"intermediate.key"});
                 },
                 [](const std::string& dir) {
                   return "the authority in " + dir +
                          " is inconsistent: intermediate.key does not belong to intermediate.crt";
                 }},
        OpenCase{"foreign_intermediate",
                 [](const Workdir& w, const std::string& dir) {
                   // Key and certificate are replaced together and match each other, so the key
                   // check passes and the signature check against the root has to catch it.
                   copyFrom(otherAuthority(w), dir, {"intermediate.key", "intermediate.crt"});
                 },
                 [](const std::string& dir) {
                   return "the authority in " + dir +
                          " is inconsistent: the intermediate is not signed by the root";
                 }},
        OpenCase{
            "foreign_root_key",
            [](const Workdir& w, const std::string& dir) { copyFrom(otherAuthority(w), dir, {"root.key"}); },
            [](const std::string& dir) {
              // A root key that is present must match root.crt. The next case removes the file,
              // and then Open succeeds with RootKeyPresent false.
              return "the authority in " + dir + " is inconsistent: root.key does not belong to root.crt";
            }},
        OpenCase{"root_key_taken_off",
                 [](const Workdir&, const std::string& dir) { std::filesystem::remove(dir + "/root.key"); },
                 [](const std::string&) { return std::string(); },
                 [](const Authority& a) { EXPECT_FALSE(a.RootKeyPresent); }},
        OpenCase{
            "no_authority_json",
            [](const Workdir&, const std::string& dir) { std::filesystem::remove(dir + "/authority.json"); },
            [](const std::string&) { return std::string(); },
            [](const Authority& a) {
              // The record is not needed to open: without it the creation time is zero and the
              // host name empty. A damaged record does not stop Open either, as the last case
              // shows.
              EXPECT_TRUE(a.Info.Created.IsZero());
              EXPECT_EQ(a.Info.Hostname, "");
            }},
        OpenCase{"corrupt_authority_json",
                 [](const Workdir&, const std::string& dir) {
                   (void)fsutil::WriteFileAtomic(dir + "/authority.json", "{\"created\": 12", 0644);
                 },
                 [](const std::string&) { return std::string(); }}),
    [](const auto& info) { return info.param.name; });

TEST(Authority, OpenMissingIsExactlyNoAuthority) {
  Workdir w;
  auto a = Open(w.Sub("nothing/authority"));
  ASSERT_FALSE(a.ok());
  // Here even the parent directory is missing, and the answer is still ErrNoAuthority rather than
  // a file error.
  EXPECT_TRUE(a.error().Is(ErrNoAuthority));
  base::Made made;
  auto aside = Create(w.Sub("pki/authority"), "h", {}, {}, made);
  ASSERT_TRUE(aside.ok());
  // Spells the set-aside name out instead of calling previousDir, so a change to that name on disk
  // is noticed.
  std::filesystem::rename(w.Sub("pki/authority"), w.Sub("pki/.authority.previous"));
  auto set = Open(w.Sub("pki/authority"));
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().Is(ErrSetAside));
}

TEST(Authority, IssueAroundTheIntermediatesEnd) {
  Workdir w;
  Authority a = create(w);
  const base::Time end = NotAfter(a.Intermediate);
  // One minute before the intermediate's end a full lifetime would run far past it, so the leaf is
  // cut to end at the same instant as its issuer.
  Cert last = issue(
      a,
      {.CommonName = "svc", .Names = {"svc.example"}, .Purpose = kPurposeServer, .Now = end.Add(-kMinute)});
  EXPECT_EQ(NotAfter(last), end);

  // Two minutes later in the request's clock the intermediate has ended. An empty lifetime is not
  // issued; the request is refused with the end time in the message.
  auto late = a.Issue({.CommonName = "svc",
                       .Names = {"svc.example"},
                       .Purpose = kPurposeServer,
                       .PublicKey = *NewServiceKey(),
                       .Now = end.Add(kMinute)});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "the intermediate " + CommonName(a.Intermediate) + " ended on " +
                                     base::FormatRFC3339(end) +
                                     "; nothing is issued from it, and a new one must be signed by the root");
}

TEST(Authority, IssueProfile) {
  Workdir w;
  Authority a = create(w);
  const base::Time now = base::Time::Now();
  Cert leaf = issue(a, {.CommonName = "svc.example",
                        .Names = {"svc.example", "192.0.2.1", "2001:db8::1"},
                        .Purpose = kPurposeServer,
                        .Now = now});
  EXPECT_EQ(NamesOf(leaf), (std::vector<std::string>{"svc.example", "192.0.2.1", "2001:db8::1"}));
  // The request gave no CRLBase, so there is no distribution point. OpenSSL returns -1 for an
  // extension it does not find; the last argument of -1 starts the search at the beginning.
  EXPECT_EQ(X509_get_ext_by_NID(leaf.get(), NID_crl_distribution_points, -1), -1);
  EXPECT_EQ(ekus(leaf), std::vector<int>{NID_server_auth});
  EXPECT_FALSE(IsCA(leaf));
  // The basic constraints extension is there and says that this is no authority, which together
  // with the line above tells it apart from a leaf that lacks it.
  EXPECT_NE(X509_get_ext_by_NID(leaf.get(), NID_basic_constraints, -1), -1);
  // Certificate times hold whole seconds, so only the seconds are compared. The start lies an hour
  // before now, which tolerates hosts whose clocks run behind.
  EXPECT_EQ(NotAfter(leaf).sec, now.Add(365 * kDay).sec);
  EXPECT_EQ(NotBefore(leaf).sec, now.Add(-std::chrono::hours(1)).sec);
  EXPECT_EQ(Describe(leaf, now).Subject, "CN=svc.example,O=Quorvane");
  EXPECT_TRUE(a.Issued(leaf));
  // The intermediate is signed by the root, so it does not count as issued, which means signed by
  // the intermediate.
  EXPECT_FALSE(a.Issued(a.Intermediate));

  EXPECT_EQ(ekus(issue(a, {.CommonName = "c", .Names = {"c"}, .Purpose = kPurposeClient})),
            std::vector<int>{NID_client_auth});
  EXPECT_EQ(ekus(issue(a, {.CommonName = "b", .Names = {"b"}, .Purpose = kPurposeServerAndClient})),
            (std::vector<int>{NID_server_auth, NID_client_auth}));

  // A name longer than the 64 characters the library's name table allows.
  const std::string fqdn = std::string(63, 'a') + "." + std::string(28, 'b') + ".example";
  ASSERT_EQ(fqdn.size(), 100u);
  Cert longName = issue(a, {.CommonName = fqdn, .Names = {fqdn}, .Purpose = kPurposeServer});
  EXPECT_EQ(CommonName(longName), fqdn);

  // A source of zeros still gives serial 1, never 0.
  Rand zeros = [](unsigned char* buf, size_t n) {
    std::fill(buf, buf + n, 0);
    return base::Error();
  };
  Cert one = issue(a, {.CommonName = "z", .Names = {"z"}, .Purpose = kPurposeServer, .Rand = zeros});
  EXPECT_EQ(Describe(one, now).Serial, "1");
  EXPECT_EQ(ASN1_STRING_length(X509_get0_subject_key_id(one.get())), 20);
}

// A certificate carries its key exactly as the key's own encoding writes it,
// and hands the key back, whatever the kind of key and the form of its point.
TEST(Authority, IssueCarriesTheKeyAsItIsEncoded) {
  Workdir w;
  Authority a = create(w);
  struct Case {
    const char* name;
    std::function<EVP_PKEY*()> make;
  };
  // Returns a maker, so each key is generated when its case runs. The captured pointers are string
  // literals and outlive it. A null form leaves OpenSSL's default point format.
  auto ec = [](const char* curve, const char* form) {
    return [curve, form]() -> EVP_PKEY* {
      EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
      if (k != nullptr && form != nullptr &&
          EVP_PKEY_set_utf8_string_param(k, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form) != 1) {
        // Frees the half-prepared key before giving null, which the loop's assertion then reports
        // under the case's name.
        EVP_PKEY_free(k);
        return nullptr;
      }
      return k;
    };
  };
  const Case cases[] = {
      {"P-256", ec("P-256", nullptr)},
      {"P-384", ec("P-384", nullptr)},
      {"P-521", ec("P-521", nullptr)},
      {"P-256, compressed point", ec("P-256", "compressed")},
      {"RSA", [] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); }},
      {"Ed25519", [] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EVP_PKEY* made = c.make();
    ASSERT_NE(made, nullptr);
    Key key = Key::Adopt(ossl::EVPPKeyPtr(made));
    Cert leaf = issue(a, {.CommonName = "k", .Names = {"k"}, .Purpose = kPurposeServer, .PublicKey = key});
    ASSERT_TRUE(leaf);
    unsigned char* want = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, so ownership passes to a
    // BytesPtr straight after the call, here and for the second encoding.
    int wantLen = i2d_PUBKEY(key.get(), &want);
    ossl::BytesPtr ownWant(want);
    unsigned char* got = nullptr;
    int gotLen = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf.get()), &got);
    ossl::BytesPtr ownGot(got);
    // Without this, two failed encodings could compare as equal empty strings. The max below keeps
    // a negative error length from becoming a huge size_t.
    ASSERT_GT(wantLen, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), static_cast<size_t>(std::max(gotLen, 0))),
              std::string(reinterpret_cast<char*>(want), static_cast<size_t>(wantLen)));
    // OpenSSL gives null when it cannot decode the key in a certificate, so equal bytes alone do
    // not prove that the key is usable.
    ASSERT_NE(X509_get0_pubkey(leaf.get()), nullptr) << "the certificate hands its key back";
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), key.get()), 1);
    EXPECT_EQ(KeyDescription(X509_get0_pubkey(leaf.get())), KeyDescription(key.get()));
    // Parses the stored DER afresh, so the key is also compared after a round trip and not just in
    // the object that Issue built.
    auto back = ParseCertDER(leaf.DER());
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(back->get()), X509_get0_pubkey(leaf.get())), 1);
    EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(a.Intermediate.get())), 1);
  }
}

TEST(Authority, IssueRefusals) {
  Workdir w;
  Authority a = create(w);
  // The length is written as size_t because EVP_PKEY_Q_keygen is variadic and reads that type; an
  // int would not be converted. Key::Share below takes its own reference, so this pointer still
  // frees its own.
  ossl::EVPPKeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  struct Case {
    IssueRequest req;
    std::string want;
  };
  // Each request is wrong in one respect, so the message can come from that check alone. The first
  // shows that purposes are matched by case: "Server" is refused where "server" is accepted.
  const Case cases[] = {
      {{.CommonName = "s", .Names = {"s"}, .Purpose = "Server", .PublicKey = *NewServiceKey()},
       "purpose \"Server\" is not one of [server client server-and-client]"},
      {{.CommonName = "s", .Purpose = kPurposeServer, .PublicKey = *NewServiceKey()},
       "a service certificate needs at least one name"},
      {{.CommonName = "s", .Names = {"s"}, .Purpose = kPurposeServer, .PublicKey = Key::Share(rsa.get())},
       "an RSA key of 1024 bits is too short; 2048 bits is the least accepted"},
  };
  for (const auto& c : cases) {
    auto got = a.Issue(c.req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(Authority, RenewalAtAThirdOfTheLifetime) {
  Workdir w;
  Authority a = create(w);
  const base::Time now = base::Time::Now();
  Cert leaf = issue(a, {.CommonName = "s", .Names = {"s"}, .Purpose = kPurposeServer, .Now = now});
  const base::Time end = NotAfter(leaf);
  // The lifetime is 365 days and one hour, 8761 hours, and a third of it is 121 days, 16 hours and
  // 20 minutes. With 122 days left it is too early to renew; with 121 days left it is due.
  EXPECT_FALSE(NeedsRenewal(leaf, end.Add(-122 * kDay)));
  EXPECT_TRUE(NeedsRenewal(leaf, end.Add(-121 * kDay)));
  // The extra hour is the backdated start, so it counts towards the lifetime and the renewal
  // point.
  EXPECT_EQ(Lifetime(leaf), 365 * kDay + std::chrono::hours(1));
}

}  // namespace
}  // namespace pki
