// acme.account_register at pebble, a real ACME server: one that takes any
// account and one that needs external account binding. pebble's random
// bad-nonce answers are left on.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "acme/client/testing/peers.h"
#include "acme/jose/base64url.h"
#include "internal/base/text.h"
#include "internal/jsonio/writer.h"
#include "mcp/audit_call.h"
#include "testsupport/crash.h"
#include "testsupport/platform.h"
#include "tools/acme/fixture_test.h"

namespace tools::acme {
namespace {

using testing::ACME;
using testing::str;

// Calls acme.account_register through the tool registry at two pebble servers shared by the suite,
// of which only the second demands external account binding. Each test makes its own fixture and
// must call trust first, which puts in a client that accepts the chosen server's listener and
// makes the rows again. The tests then compare the traces a registration leaves in the reply, the
// account store, the journal and the files under the fake root. The last one kills the call at one
// step after another and checks what the next start makes of the remains.
class RegisterAtPebble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new testsupport::TempDir();
    tmp->Mkdir("pebble");
    tmp->Mkdir("pebble-eab");
    // Registration validates nothing: the ports only have to be free.
    acmecert::testing::PebbleOptions o{.httpPort = acmecert::testing::FreePort(),
                                       .dnsPort = acmecert::testing::FreePort()};
    auto p = acmecert::testing::Pebble::Start(tmp->Sub("pebble"), o);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pebble = p->release();
    // The options are used again with one key id and its MAC key added. Both servers may name the
    // same validation ports, as neither connects to them here.
    o.eab = {{"kid-1", kMAC}};
    auto e = acmecert::testing::Pebble::Start(tmp->Sub("pebble-eab"), o);
    ASSERT_TRUE(e.ok()) << e.error().Text();
    eab = e->release();
  }
  // Stops the servers before their working directories are removed with tmp.
  static void TearDownTestSuite() {
    delete eab;
    delete pebble;
    delete tmp;
  }
  void SetUp() override { testsupport::SkipIfSuiteSkipped(); }
  // The ACME tools trusting this pebble's listener.
  static void trust(ACME& a, const acmecert::testing::Pebble& p) {
    // Only the client is exchanged; the account store and the rest of the wiring stay as the
    // fixture made them. Without the rebuild the registry would still hold the rows made before
    // the change.
    a.f.cd.acme.client = acmecert::Client{acmecert::NewHTTP(p.caFile())};
    a.rebuild();
  }
  // Gives a reply as JSON text, for failure messages and for searching a whole reply for the MAC
  // key.
  static std::string text(const boost::json::value& v) {
    jsonio::Writer w;
    w.Value(v);
    return w.Take();
  }

  static inline testsupport::TempDir* tmp = nullptr;
  static inline acmecert::testing::Pebble* pebble = nullptr;
  static inline acmecert::testing::Pebble* eab = nullptr;
  // Kept in base64url, the form in which eab_hmac is sent, so the searches for a leak look for the
  // text exactly as it went in.
  static inline const std::string kMAC = jose::Base64URL("a MAC key of thirty-two bytes!!!");
};

TEST_F(RegisterAtPebble, DryRunThenConfirm) {
  ACME a;
  trust(a, *pebble);
  // Left open after the last comma: each call adds its own flags and the closing brace. No name is
  // sent, so the account takes the provider's, custom.
  const std::string args =
      R"({"provider": "custom", "directory": ")" + pebble->Directory() + R"(", "agree_tos": true, )";
  auto dry = a.call("acme.account_register", args + R"("dry_run": true})");
  ASSERT_TRUE(dry.ok()) << dry.error().Text();
  // The terms come from the server's directory, so a dry run does ask the provider, though it
  // registers nothing.
  EXPECT_EQ(dry->at("terms_of_service"), "data:text/plain,Do%20what%20thou%20wilt");
  EXPECT_TRUE(dry->at("warnings").as_array().empty()) << text(*dry);
  EXPECT_FALSE(a.f.cd.acme.accounts.Exists("custom"));
  EXPECT_TRUE(a.f.journal.empty());

  auto done = a.call("acme.account_register", args + R"("email": "ops@example.org", "confirm": true})");
  ASSERT_TRUE(done.ok()) << done.error().Text();
  const auto& account = done->at("account").as_object();
  EXPECT_EQ(account.at("name"), "custom");
  EXPECT_EQ(str(account.at("directory")), pebble->Directory());
  EXPECT_EQ(account.at("key_type"), "ECDSA P-256");
  EXPECT_EQ(account.at("eab"), false);
  EXPECT_TRUE(str(account.at("uri")).starts_with("https://127.0.0.1:")) << text(*done);
  EXPECT_NE(account.at("created"), "");
  EXPECT_EQ(done->at("terms_of_service"), "data:text/plain,Do%20what%20thou%20wilt");
  // One line after two calls: the dry run added none.
  ASSERT_EQ(a.f.journal.size(), 1u);
  EXPECT_EQ(
      a.f.journal[0],
      R"(host: certificates: tool=acme.account_register target="custom" by="unidentified" outcome=done )"
      R"(provider=custom eab=false detail="")");

  // Kept whole: the store reads it back, the key only its owner's.
  auto kept = a.f.cd.acme.accounts.Get("custom");
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  // The store and the reply must agree on the URI, since it is what names the account at the
  // provider in later orders.
  EXPECT_EQ(kept->first.URI, str(account.at("uri")));
  EXPECT_EQ(kept->first.Email, "ops@example.org");
  struct stat st {};
  ASSERT_EQ(::stat((a.f.cd.acme.accounts.Dir + "/custom/key.pem").c_str(), &st), 0);
  // The mask drops the file type bits that stat returns beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto listed = a.call("acme.account_list", "{}");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->at("accounts").as_array().size(), 1u);
  EXPECT_EQ(listed->at("accounts").at(0).at("uri"), account.at("uri"));

  // The name is taken now: refused under the lock, journalled.
  auto again = a.call("acme.account_register", args + R"("confirm": true})");
  ASSERT_FALSE(again.ok());
  // The refusal names custom, although the call sent no name: the default is settled before the
  // check for a name already taken.
  EXPECT_EQ(again.error().Text(),
            "refused: an ACME account named custom is registered here already; name this one otherwise");
  // Unlike the dry run, a refused confirm is journalled, which makes the second line.
  EXPECT_EQ(a.f.journal.size(), 2u);
}

TEST_F(RegisterAtPebble, AStoreThatCannotKeepItIsJournalledFailed) {
  ACME a;
  trust(a, *pebble);
  // Something that is not a directory where the accounts go.
  a.f.root.File("/var/db/quorvane/pki/acme/accounts", "not a directory");
  auto r = a.call("acme.account_register", R"({"provider": "custom", "directory": ")" + pebble->Directory() +
                                               R"(", "agree_tos": true, "confirm": true})");
  ASSERT_FALSE(r.ok());
  // The provider does have a new account by now; unchanged speaks of this machine, where nothing
  // was kept. The text therefore begins with the account's URI, the one trace of it.
  EXPECT_TRUE(r.error().Is(base::ErrUnchanged)) << r.error().Text();
  EXPECT_TRUE(r.error().Text().starts_with("registered https://127.0.0.1:")) << r.error().Text();
  EXPECT_NE(r.error().Text().find(" at " + pebble->Directory() + ", but keeping it here failed: "),
            std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(
      r.error().Text().ends_with("; without its key that account cannot be used, and repeating the call "
                                 "registers another with a new key; nothing was changed"))
      << r.error().Text();
  ASSERT_EQ(a.f.journal.size(), 1u);
  EXPECT_NE(a.f.journal[0].find("outcome=failed detail="), std::string::npos) << a.f.journal[0];
  // The journal carries the whole error, quoted, so the URI of the lost account can be found there
  // too.
  EXPECT_NE(a.f.journal[0].find(base::Quote(r.error().Text())), std::string::npos) << a.f.journal[0];
  // Those words open the error of a registration the provider turned down, as in the test below.
  // Here the provider did its part, and the journal must not say otherwise.
  EXPECT_EQ(a.f.journal[0].find("registering at"), std::string::npos) << a.f.journal[0];
}

TEST_F(RegisterAtPebble, ExternalAccountBinding) {
  ACME a;
  trust(a, *eab);
  // Ends without the closing brace, so that the first call can close it as it is and the second
  // can add the binding first.
  const std::string args = R"({"provider": "custom", "directory": ")" + eab->Directory() +
                           R"(", "agree_tos": true, "confirm": true)";
  auto unbound = a.call("acme.account_register", args + "}");
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().Text(), "registering at " + eab->Directory() +
                                        ": this provider needs external account binding: send eab_kid and "
                                        "eab_hmac from the account on its site; nothing was changed");
  ASSERT_EQ(a.f.journal.size(), 1u);
  EXPECT_NE(a.f.journal[0].find("outcome=failed detail=\"registering at "), std::string::npos)
      << a.f.journal[0];
  // The failed attempt leaves the name free and no half-made account behind.
  EXPECT_FALSE(a.f.cd.acme.accounts.Exists("custom"));

  // With a name of its own, this account would be kept as bound and not under the provider's name.
  const std::string boundArgs =
      args + R"(, "name": "bound", "eab_kid": "kid-1", "eab_hmac": ")" + kMAC + R"("})";
  auto bound = a.call("acme.account_register", boundArgs);
  ASSERT_TRUE(bound.ok()) << bound.error().Text();
  EXPECT_EQ(bound->at("account").at("eab"), true);
  ASSERT_EQ(a.f.journal.size(), 2u);
  // The journal tells that a binding was used, as eab=true, and nothing of the key itself.
  EXPECT_NE(a.f.journal[1].find("outcome=done provider=custom eab=true detail=\"\""), std::string::npos)
      << a.f.journal[1];

  // The MAC key is nowhere: not in a journal line, the arguments as the
  // audit trail keeps them, a reply or a file.
  EXPECT_EQ(text(mcp::redact(boost::json::parse(boundArgs))).find(kMAC), std::string::npos);
  EXPECT_EQ(text(*bound).find(kMAC), std::string::npos);
  for (const auto& line : a.f.journal) EXPECT_EQ(line.find(kMAC), std::string::npos) << line;
  // Walks the whole fake root, the new account's directory included, and reads each regular file
  // in full, so a key written to an unexpected place is found as well.
  for (const auto& e : std::filesystem::recursive_directory_iterator(a.f.root.path())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str().find(kMAC), std::string::npos) << e.path();
  }
}

// acme.account_register killed at each step of keeping what pebble
// registered: the next start's settle leaves no hidden copy of the account's
// key, and acme.account_list then lists the account or knows nothing of it,
// never an unreadable one.
TEST_F(RegisterAtPebble, EveryStepIsSettledByTheNextStart) {
  ACME a;
  trust(a, *pebble);
  const std::string args = R"({"provider": "custom", "name": "swept", "directory": ")" + pebble->Directory() +
                           R"(", "agree_tos": true, "confirm": true})";
  const std::string dir = a.f.cd.acme.accounts.Dir;
  // The first function is the call to be killed, the second checks the state after each run. The
  // result is the number of steps the sweep went through.
  auto swept = testsupport::SweepCrashes(
      [&]() -> base::Error {
        auto r = a.call("acme.account_register", args);
        return r.ok() ? base::Error() : r.error();
      },
      [&](const testsupport::CrashRun& run) {
        SCOPED_TRACE(run.finished ? "finished" : "killed at " + run.killed_at);
        // What the agent runs at start.
        ASSERT_FALSE(a.f.cd.acme.accounts.Settle());
        EXPECT_EQ(testsupport::HiddenNames(dir), std::vector<std::string>{});
        auto listed = a.call("acme.account_list", "{}");
        ASSERT_TRUE(listed.ok()) << listed.error().Text();
        EXPECT_TRUE(listed->at("unreadable").as_array().empty()) << text(*listed);
        const auto& accounts = listed->at("accounts").as_array();
        // A kill before the account's directory is renamed into place leaves none, a kill after it
        // leaves one; both are right.
        ASSERT_LE(accounts.size(), 1u);
        // Only the run that was not killed must have the account; the others are checked for it
        // just when it is listed.
        if (run.finished) {
          EXPECT_EQ(run.error, "");
          ASSERT_EQ(accounts.size(), 1u);
        }
        if (!accounts.empty()) {
          EXPECT_EQ(accounts.at(0).at("name"), "swept");
          EXPECT_TRUE(a.f.cd.acme.accounts.Get("swept").ok());
        }
        // Frees the name for the next run, which would otherwise be refused as registered already
        // and never reach the steps under test. Where the kill came too early to leave a
        // directory, this removes nothing and is no error.
        std::filesystem::remove_all(dir + "/swept");
      });
  ASSERT_TRUE(swept.ok()) << swept.error().Text();
  // The key and the account's description written and renamed, and the
  // account's directory renamed into place, at least.
  EXPECT_GE(*swept, 5);
}

}  // namespace
}  // namespace tools::acme
