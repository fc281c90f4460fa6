/*
 * Checks the rfc2136 provider end to end and piece by piece. The Bind tests publish and withdraw
 * TXT records on a real bind9 that is started once per suite and shared by its tests, so they keep
 * to separate record names or send updates that are refused. The stub tests run the provider
 * against a one-thread TCP server, for answers that must be unsigned or never come. The remaining
 * tests build the provider from text and a Config alone, and compare error texts in full because
 * operators act on that wording.
 */
#include "acme/dnsprovider/rfc2136.h"

#include <atomic>
#include <chrono>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "acme/dnsprovider/credential.h"
#include "acme/dnsprovider/testing/bind9.h"
#include "internal/base/text.h"
#include "internal/dns/message.h"
#include "internal/fsutil/fd.h"
#include "testsupport/peer.h"
#include "testsupport/platform.h"
#include "testsupport/tempdir.h"

namespace dnsprovider {
namespace {

using testing::NamedKey;

// Starts with the semicolon, so that a mnemonic put in front gives the whole end of the sentence,
// as in "REFUSED; the server did not accept the TSIG key: ...".
constexpr std::string_view kKeyHint =
    "; the server did not accept the TSIG key: check tsigKeyName, tsigAlgorithm and the credential file, and "
    "that the server allows this key to update the zone";
constexpr std::string_view kZoneHint =
    "; the server is not authoritative for that zone: check zones and server";

// The algorithm may be empty: the stub and port tests pass "" and expect the provider to build all
// the same. The provider's name "ns" shows up in the expected "dns provider ns: ..." errors.
Config rfcConfig(const std::string& server, const std::string& keyName, const std::string& algorithm,
                 const std::string& credFile, std::vector<std::string> zones = {"dnsprov.test"}) {
  Config c;
  c.Name = "ns";
  c.Type = "rfc2136";
  c.Zones = std::move(zones);
  c.CredentialFile = credFile;
  c.Server = server;
  c.TSIGKeyName = keyName;
  c.TSIGAlgorithm = algorithm;
  return c;
}

// bind9 serving dnsprov.test, where three keys (one per algorithm) may
// change TXT records, and a fourth key it knows but grants nothing.
class Bind : public ::testing::Test {
 protected:
  // Runs once for Bind and again for BindRefusals, which inherits it. A failed ASSERT returns from
  // here at once and leaves named_ unset, which SetUp turns into a skip. The three granted keys
  // take indexes 0 to 2, in the order of the algorithms, and the tests rely on that.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    std::vector<NamedKey> keys;
    for (const char* alg : {"hmac-sha256", "hmac-sha384", "hmac-sha512"}) {
      auto k = testing::MakeTSIGKey(alg, std::string("acme-") + alg);
      ASSERT_TRUE(k.ok()) << k.error().Text();
      keys.push_back(*k);
    }
    auto k = testing::MakeTSIGKey("hmac-sha256", "no-grant");
    ASSERT_TRUE(k.ok()) << k.error().Text();
    // Must be set before Start, which writes the update policy from it. The key's clause still
    // reaches the server, so its signature verifies and the update fails on permission: REFUSED,
    // not NOTAUTH.
    k->grant = false;
    keys.push_back(*k);
    keys_ = new std::vector<NamedKey>(keys);
    auto n = testing::Named::Start(dir_->path(), {"dnsprov.test"}, keys);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    // The suite's static pointer takes over ownership here; TearDownTestSuite deletes it.
    named_ = n->release();
  }
  static void TearDownTestSuite() {
    // The server goes before the directory, which holds its configuration, zone files and log.
    delete named_;
    delete keys_;
    delete dir_;
  }
  void SetUp() override {
    testsupport::SkipIfSuiteSkipped();
    if (named_ == nullptr) GTEST_SKIP() << "bind9 did not start";
  }

  // A provider with the credential file holding text.
  static std::shared_ptr<Provider> make(const std::string& file, const std::string& text, Config c) {
    // The file is written before New is given its path, and the path replaces whatever
    // CredentialFile the caller's config had. Failure is reported with EXPECT, since ASSERT cannot
    // be used in a function that returns a value; callers get null and must check for it.
    dir_->Write(file, text, 0600);
    c.CredentialFile = dir_->Sub(file);
    auto p = New(c);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : nullptr;
  }

  // Static because gtest makes a new fixture object for each test, while the server and its keys
  // have to outlive them.
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline std::vector<NamedKey>* keys_ = nullptr;
  static inline testing::Named* named_ = nullptr;
};

// Two values under one name must live side by side, as when two authorizations for the same name
// are open at once: the second Present adds to the first, and each CleanUp takes away its own
// value only.
TEST_F(Bind, PresentAndCleanUpEachAlgorithmEachFileForm) {
  // Only the three granted keys; the fourth, at index 3, may change nothing.
  for (size_t i = 0; i < 3; ++i) {
    const NamedKey& k = (*keys_)[i];
    // Drops the "acme-" that SetUpTestSuite put in front: "acme-hmac-sha256" gives "hmac-sha256".
    const std::string alg = k.name.substr(5);
    for (bool keyFile : {true, false}) {
      SCOPED_TRACE(alg + (keyFile ? " key file" : " bare secret"));
      // The key's name in capitals and without its dot, the zone written
      // loosely: both are sent in their normal form.
      std::string upper = k.name;
      // The cast to unsigned char is needed because toupper is undefined for negative values.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      auto p = make(alg + (keyFile ? ".conf" : ".secret"), keyFile ? k.keyFile : testing::KeySecret(k),
                    rfcConfig(named_->server(), upper, alg, "", {" DnsProv.Test. "}));
      ASSERT_TRUE(p);
      // Each round has a name of its own, such as _acme-challenge.hmac-sha256-file.dnsprov.test,
      // because the server keeps its records from one round to the next.
      const std::string name = "_acme-challenge." + alg + (keyFile ? "-file" : "-bare") + ".dnsprov.test";
      deadline::Context ctx;
      auto perr = p->Present(ctx, name, "value-one");
      ASSERT_FALSE(perr) << perr.Text();
      // The trailing dot must lead to the same record set as the name without it.
      ASSERT_FALSE(p->Present(ctx, name + ".", "value-two"));
      auto got = named_->TXT(name);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      // The quotes come from dig, and TXT sorts the values, so the server's order of records does
      // not matter.
      EXPECT_EQ(*got, (std::vector<std::string>{"\"value-one\"", "\"value-two\""}));

      ASSERT_FALSE(p->CleanUp(ctx, name, "value-one"));
      got = named_->TXT(name);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, (std::vector<std::string>{"\"value-two\""}));
      ASSERT_FALSE(p->CleanUp(ctx, name, "value-two"));
      got = named_->TXT(name);
      ASSERT_TRUE(got.ok());
      // Removing the last value leaves no TXT record, and an empty answer is a success, not an
      // error. The zone's wildcard does not interfere, as it holds only an A record.
      EXPECT_TRUE(got->empty());
    }
  }
}

// One update that bind9 must refuse. The name becomes the end of the test's name, so it may hold
// only letters, digits and underscores.
struct Refusal {
  std::string name;
  std::string key;        // the key name sent
  bool wrongSecret;       // sign with another secret of the same length
  std::string zone;       // the zone configured
  std::string rcodeHint;  // the end of the sentence
};

// Takes the parameter through WithParamInterface because Bind already derives from Test;
// TestWithParam would bring in a second Test base.
class BindRefusals : public Bind, public ::testing::WithParamInterface<Refusal> {};

TEST_P(BindRefusals, AreWorded) {
  const auto& tc = GetParam();
  const NamedKey* k = nullptr;
  for (const auto& each : *keys_) {
    if (each.name == tc.key) k = &each;
  }
  // A key name the server does not know has no secret of its own, so the first key's is borrowed.
  // The credential is then well formed, the provider builds, and the refusal comes from the
  // server.
  std::string secret = k != nullptr ? testing::KeySecret(*k) : testing::KeySecret((*keys_)[0]);
  // Swapping the first character changes the secret's first six bits but keeps its length and
  // alphabet: "Abc=" becomes "Bbc=", and "xbc=" becomes "Abc=".
  if (tc.wrongSecret) secret = secret[0] == 'A' ? "B" + secret.substr(1) : "A" + secret.substr(1);
  auto p = make("refusal.secret", secret, rfcConfig(named_->server(), tc.key, "hmac-sha256", "", {tc.zone}));
  ASSERT_TRUE(p);
  // The name lies in the configured zone, so the provider's own zone check passes and the update
  // is really sent.
  auto err = p->Present(deadline::Context(), "_acme-challenge.www." + tc.zone, "v");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "rfc2136: update of " + tc.zone + " at " + named_->server() + " refused: " + tc.rcodeHint);
}

// NOTAUTH stands for two different mistakes, a key the server rejects and a zone it does not
// serve. The last row must get the zone hint because its answer is signed with the key and
// verifies; the first two have no such signature and get the key hint.
INSTANTIATE_TEST_SUITE_P(Table, BindRefusals,
                         ::testing::Values(Refusal{"wrong_secret", "acme-hmac-sha256", true, "dnsprov.test",
                                                   "NOTAUTH" + std::string(kKeyHint)},
                                           Refusal{"unknown_key", "stranger", false, "dnsprov.test",
                                                   "NOTAUTH" + std::string(kKeyHint)},
                                           Refusal{"key_without_grant", "no-grant", false, "dnsprov.test",
                                                   "REFUSED" + std::string(kKeyHint)},
                                           // Signed correctly, but for a zone the server does not serve.
                                           Refusal{"unserved_zone", "acme-hmac-sha256", false,
                                                   "elsewhere.test", "NOTAUTH" + std::string(kZoneHint)}),
                         [](const auto& info) { return info.param.name; });

// A server on 127.0.0.1 that answers every update with a fixed response
// code and no signature, or does not answer at all.
class Stub {
 public:
  // A negative rcode makes the server silent. The socket is listening and port_ is set before the
  // thread starts, so server() can be used as soon as the constructor returns.
  explicit Stub(int rcode) : rcode_(rcode) {
    auto fd = testsupport::ListenLoopback(port_);
    EXPECT_TRUE(fd.ok()) << fd.error().Text();
    if (fd.ok()) fd_ = std::move(*fd);
    thread_ = std::thread([this] { serve(); });
  }
  ~Stub() {
    // Set before the join, or serve would never leave its loop. While no client comes, poll wakes
    // every 20 ms to look at the flag.
    stop_ = true;
    thread_.join();
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    std::vector<fsutil::Fd> held;  // silent: kept open, never answered
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      fsutil::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      if (rcode_ < 0) {
        // Closing the connection would give the client an error straight away; holding it open
        // leaves its deadline as the only way out.
        held.push_back(std::move(c));
        continue;
      }
      unsigned char len[2];
      if (::recv(c.get(), len, 2, MSG_WAITALL) != 2) continue;
      // DNS over TCP puts the message's length in front as two bytes, high byte first: 0x01 0x2c
      // announces 300 bytes.
      std::string msg((len[0] << 8) | len[1], '\0');
      if (::recv(c.get(), msg.data(), msg.size(), MSG_WAITALL) != static_cast<ssize_t>(msg.size())) continue;
      auto q = dns::Decode(msg);
      if (!q.ok()) continue;
      // The id, opcode and question are copied from the request, so that the answer fits it and
      // only the response code and the absent TSIG decide the outcome.
      dns::Message a;
      a.id = q->id;
      a.response = true;
      a.opcode = q->opcode;
      a.rcode = static_cast<uint8_t>(rcode_);
      a.questions = q->questions;
      auto w = dns::Encode(a);
      if (!w.ok()) continue;
      // The same two-byte length for the answer: 300 bytes give 0x01 0x2c.
      std::string out{static_cast<char>(w->size() >> 8), static_cast<char>(w->size() & 0xff)};
      out += *w;
      (void)::send(c.get(), out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

  int rcode_;
  int port_ = 0;
  fsutil::Fd fd_;
  // Atomic because the destructor sets it on the test's thread while serve reads it on its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct StubCase {
  std::string name;
  int rcode;
  // Starts with " refused: " when the server's response code is the reason, and with ": " when the
  // answer itself cannot be accepted.
  std::string errAfterServer;
};

class StubAnswers : public ::testing::TestWithParam<StubCase> {};

TEST_P(StubAnswers, AreWorded) {
  Stub stub(GetParam().rcode);
  testsupport::TempDir d;
  d.Write("secret", "c2CtohR1SKrtcH5hcJOygr==", 0600);
  auto p = New(rfcConfig(stub.server(), "acme", "", d.Sub("secret")));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // Withdraws rather than publishes, so that CleanUp's errors are checked for the same wording as
  // Present's.
  auto err = (*p)->CleanUp(deadline::Context(), "_acme-challenge.dnsprov.test", "v");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "rfc2136: update of dnsprov.test at " + stub.server() + GetParam().errAfterServer);
}

// An unsigned NOTAUTH gets the key hint, unlike the signed one from bind9 for an unserved zone.
// SERVFAIL blames neither key nor zone and so carries no hint.
INSTANTIATE_TEST_SUITE_P(
    Table, StubAnswers,
    ::testing::Values(
        StubCase{"notzone", dns::kRcodeNotZone, " refused: NOTZONE" + std::string(kZoneHint)},
        StubCase{"servfail", dns::kRcodeServFail, " refused: SERVFAIL"},
        StubCase{"refused_unsigned", dns::kRcodeRefused, " refused: REFUSED" + std::string(kKeyHint)},
        StubCase{"notauth_unsigned", dns::kRcodeNotAuth, " refused: NOTAUTH" + std::string(kKeyHint)},
        // Success must be signed by the key, or it is not believed.
        StubCase{"noerror_unsigned", dns::kRcodeNoError, ": dns: the message carries no TSIG"}),
    [](const auto& info) { return info.param.name; });

TEST(RFC2136, ASilentServerEndsWithTheCallersDeadline) {
  Stub stub(-1);
  testsupport::TempDir d;
  d.Write("secret", "c2CtohR1SKrtcH5hcJOygr==", 0600);
  auto p = New(rfcConfig(stub.server(), "acme", "", d.Sub("secret")));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto ctx = deadline::Context::WithTimeout(deadline::Context(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto err = (*p)->Present(ctx, "_acme-challenge.dnsprov.test", "v");
  ASSERT_TRUE(err);
  // The cause must still be recognisable as an expired deadline under the text that names the zone
  // and server.
  EXPECT_TRUE(err.Is(deadline::ErrExpired)) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("rfc2136: update of dnsprov.test at " + stub.server() + ": "))
      << err.Text();
  // Far above the 200 ms given, to allow for a slow machine, yet low enough to catch a wait that
  // ignores the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

struct BuildCase {
  std::string name;
  std::string text;      // the credential file
  std::string server{};  // "" for a good one
  std::string err{};     // "" when it builds
};

class NewRFC2136 : public ::testing::TestWithParam<BuildCase> {};

TEST_P(NewRFC2136, Builds) {
  const auto& tc = GetParam();
  // Neither the server nor the key path is touched here: building sends nothing, and the file's
  // text is passed in directly. The path only appears in the error.
  Config c = rfcConfig(tc.server.empty() ? "127.0.0.1:53" : tc.server, "acme", "hmac-sha384", "/etc/dns.key");
  auto p = newRFC2136(tc.text, c);
  if (tc.err.empty()) {
    EXPECT_TRUE(p.ok()) << p.error().Text();
  } else {
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), tc.err);
  }
}

// Spells out the credential path that Builds puts in its config; the two must change together.
const std::string kNeither =
    "dns provider credential: /etc/dns.key holds neither a base64 TSIG secret nor a BIND key file";

// Each bad secret breaks one rule. no_fill lacks the two "=" that bring its 22 characters to 24,
// while url_alphabet has 24 characters, so only "_" and "-" can be at fault. The blank in
// key_file_bad_secret_quoted keeps the clause from matching kKeyFilePattern, and the whole text is
// no base64 either.
INSTANTIATE_TEST_SUITE_P(
    Table, NewRFC2136,
    ::testing::Values(
        BuildCase{"bare", "c2CtohR1SKrtcH5hcJOygr=="},
        BuildCase{"key_file",
                  "key \"acme\" {\n\talgorithm hmac-sha384;\n\tsecret \"c2CtohR1SKrtcH5hcJOygr==\";\n};"},
        BuildCase{"key_file_bad_secret_quoted", "key \"acme\" {\n\tsecret \"c2Vj cmV0\";\n};", "", kNeither},
        BuildCase{"inner_blank", "c2VjcmV0 LWtleS1ieXRlcw==", "", kNeither},
        BuildCase{"inner_line_end", "c2VjcmV0\nLWtleS1ieXRlcw==", "", kNeither},
        BuildCase{"no_fill", "c2VjcmV0LWtleS1ieXRlcw", "", kNeither},
        BuildCase{"url_alphabet", "c2VjcmV0LWtleS1ieXRlcw_-", "", kNeither},
        BuildCase{"no_port", "c2CtohR1SKrtcH5hcJOygr==", "ns1.example.org",
                  "dns provider ns: server \"ns1.example.org\" is not host:port"}),
    [](const auto& info) { return info.param.name; });

// The server's port as the provider's configuration gives it, read as the
// update reads it: a mistake is told when the provider is built, before
// anything is sent, never cut down to another port.
struct PortCase {
  std::string name;
  std::string server;
  bool ok;
};

class ServerPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(ServerPort, IsReadBeforeSending) {
  const PortCase& tc = GetParam();
  auto p = newRFC2136("c2CtohR1SKrtcH5hcJOygr==", rfcConfig(tc.server, "acme", "", "/etc/dns.key"));
  if (tc.ok) {
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return;
  }
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "dns provider ns: server " + base::Quote(tc.server) +
                                  " has no port from 1 to 65535 after its host");
}

// Cut to 16 bits, 70000 would become 70000 - 65536 = 4464, a port nobody asked for. Leading zeros
// pass up to five digits in all: 00053 is read as 53, but 000053 is refused although its value is
// the same.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerPort,
    ::testing::Values(PortCase{"dns", "ns1.example.org:53", true}, PortCase{"one", "192.0.2.1:1", true},
                      PortCase{"highest", "192.0.2.1:65535", true},
                      PortCase{"leadingZeros", "ns1:00053", true}, PortCase{"v6", "[2001:db8::1]:5353", true},
                      PortCase{"zero", "ns1:0", false}, PortCase{"past16Bits", "ns1:65536", false},
                      PortCase{"wrapsTo4464", "ns1:70000", false}, PortCase{"sixDigits", "ns1:000053", false},
                      PortCase{"plus", "ns1:+53", false}, PortCase{"minus", "ns1:-53", false},
                      PortCase{"blankBefore", "ns1: 53", false}, PortCase{"blankAfter", "ns1:53 ", false},
                      PortCase{"empty", "ns1:", false}, PortCase{"serviceName", "ns1:domain", false},
                      PortCase{"hex", "ns1:0x35", false}),
    [](const auto& info) { return info.param.name; });

// The port is fine here, so the error must be about the form of the address and not about the
// port.
TEST(RFC2136, AServerWithoutAHostIsNotHostPort) {
  auto p = newRFC2136("c2CtohR1SKrtcH5hcJOygr==", rfcConfig(":53", "acme", "", "/etc/dns.key"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "dns provider ns: server \":53\" is not host:port");
}

TEST(RFC2136, ANameOutsideTheZonesIsRefusedBeforeSending) {
  auto p = newRFC2136("c2CtohR1SKrtcH5hcJOygr==",
                      rfcConfig("127.0.0.1:1", "acme", "", "/k", {"a.test", "b.test"}));
  ASSERT_TRUE(p.ok());
  // An attempt to send would give an error starting "rfc2136: update of"; this text shows that the
  // name was checked against the zones first.
  auto err = (*p)->Present(deadline::Context(), "_acme-challenge.c.test", "v");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "rfc2136: _acme-challenge.c.test is in none of a.test, b.test");
}

}  // namespace
}  // namespace dnsprovider
