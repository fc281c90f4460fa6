// acme.account_register's plan, acme.account_list and cert.preflight's
// branch for them, over a fake root; no certificate authority is reached
// (pebble's tests are beside this).
#include <boost/json/parse.hpp>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "acme/client/providers.h"
#include "internal/jsonio/writer.h"
#include "pki/authority.h"
#include "pki/lock.h"
#include "tools/acme/acme.h"
#include "tools/acme/fixture_test.h"

namespace tools::acme {
namespace {

using testing::ACME;
using testing::Fixture;
using testing::str;

// Exercises the account tools at three levels: planRegister called directly, the tools called by
// name with JSON, and cert.preflight over the same rows. Each test builds its own ACME or Fixture,
// whose fake root holds the accounts and credential files and whose journal shows what was
// recorded, so one test does not see another's changes. Where a test alters the settings,
// a.rebuild or a.configure comes before the next call. The plan tests get their arguments through
// decodeArgs, so a misspelt member is reported there and not as a strange plan.
acmeArgs argsOf(std::string_view json) {
  acmeArgs a;
  auto err = decodeArgs(json, a);
  EXPECT_FALSE(err) << err.Text();
  return a;
}

// The defaults describe a check that is expected to have no blockers, so such a row needs just a
// name and its arguments.
struct PlanCase {
  std::string name;
  std::string args;
  bool check = true;           // a dry run or cert.preflight
  std::string blocker{};       // the first blocker's id; "" for none
  std::string message{};       // its message; "" to leave it unchecked
  std::string warnings = "*";  // the warnings' ids, joined by ","; "*" unchecked
  std::string account{};       // the planned account's name, when checked

  // Lets gtest show a failing case by its name instead of dumping its bytes.
  friend void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
};

// Valid in all but its length: 243 letters and the 12 bytes of @example.org make 255, one over
// what plainAddress takes. A bound moved by one would show here.
std::string longEmail() { return std::string(243, 'a') + "@example.org"; }  // 255 bytes

class RegisterPlan : public ::testing::TestWithParam<PlanCase> {};

// Looks at the first blocker only, so the order in which planRegister adds them is part of what is
// tested. The name "taken" is registered for every row, though only some of them clash with it.
TEST_P(RegisterPlan, FirstBlocker) {
  const PlanCase& k = GetParam();
  ACME a;
  a.existing("taken");
  auto [p, acct] = planRegister(*a.c, k.check, argsOf(k.args));
  // An empty blocker claims that there are none; it does not mean unchecked. The front() in the
  // message is evaluated only when the expectation fails, and then the list has an entry.
  if (k.blocker.empty()) {
    EXPECT_TRUE(p.blockers.empty()) << p.blockers.front().ID << ": " << p.blockers.front().Message;
  } else {
    // Has to be an ASSERT: going on with an empty list would call front() on it.
    ASSERT_FALSE(p.blockers.empty());
    EXPECT_EQ(p.blockers.front().ID, k.blocker);
    if (!k.message.empty()) {
      EXPECT_EQ(p.blockers.front().Message, k.message);
    }
  }
  std::string warnings;
  for (const auto& w : p.warnings) warnings += (warnings.empty() ? "" : ",") + w.ID;
  // An empty text demands that there are no warnings, while "*" skips the comparison;
  // custom_warns_nothing relies on the difference.
  if (k.warnings != "*") {
    EXPECT_EQ(warnings, k.warnings);
  }
  if (!k.account.empty()) {
    EXPECT_EQ(acct.Name, k.account);
  }
}

// Members without their braces, so that each row can add its own before closing the object.
const std::string kLE = R"("provider": "letsencrypt", "agree_tos": true)";

// Apart from name_before_directory, a refusal row breaks one rule and keeps the others. That row
// breaks at least four, the taken name, the lacking directory, the email "x" and the terms, and
// the name is looked at first. Rows with confirm alone pass check as false, because a MAC key is
// decoded only then; the row with both flags passes true, as registerAccount would. The lambda
// makes each name part of a gtest name, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    planRegister, RegisterPlan,
    ::testing::Values(
        PlanCase{"name_is_the_provider", "{" + kLE + R"(, "dry_run": true})", true, "", "", "*",
                 "letsencrypt"},
        PlanCase{"both_dry_run_and_confirm", "{" + kLE + R"(, "dry_run": true, "confirm": true})", true,
                 "dry-run-or-confirm",
                 "send exactly one of dry_run: true (say what would be done) and confirm: true (do it)"},
        PlanCase{"unknown_provider", R"({"provider": "nope", "agree_tos": true, "dry_run": true})", true,
                 "bad-provider",
                 "provider \"nope\" is not one of letsencrypt, letsencrypt-staging, zerossl, buypass, "
                 "buypass-staging, google, google-staging, sslcom, custom"},
        PlanCase{"bad_account_name", "{" + kLE + R"(, "name": "Web", "dry_run": true})", true, "bad-name"},
        PlanCase{"name_taken", "{" + kLE + R"(, "name": "taken", "dry_run": true})", true, "exists",
                 "an ACME account named taken is registered here already; name this one otherwise"},
        PlanCase{"custom_without_directory", R"({"provider": "custom", "agree_tos": true, "dry_run": true})",
                 true, "no-directory", "provider custom needs directory: the server's directory URL"},
        PlanCase{"custom_plain_http_remote",
                 R"({"provider": "custom", "directory": "http://ca.example.org/dir", "agree_tos": true,
                     "dry_run": true})",
                 true, "bad-directory"},
        PlanCase{"custom_loopback_http",
                 R"({"provider": "custom", "directory": "http://127.0.0.1:14000/dir", "agree_tos": true,
                     "dry_run": true})"},
        PlanCase{"directory_for_a_named_provider",
                 "{" + kLE + R"(, "directory": "https://ca.example.org/dir", "dry_run": true})", true,
                 "stray-directory",
                 "directory is for provider custom; letsencrypt's is "
                 "https://acme-v02.api.letsencrypt.org/directory"},
        PlanCase{"email_with_display_name",
                 "{" + kLE + R"(, "email": "Jo <jo@example.org>", "dry_run": true})", true, "bad-email",
                 R"(email "Jo <jo@example.org>" is not one plain address)"},
        PlanCase{"email_255_bytes", "{" + kLE + R"(, "email": ")" + longEmail() + R"(", "dry_run": true})",
                 true, "bad-email"},
        PlanCase{"email_with_blank_after", "{" + kLE + R"(, "email": "jo@example.org ", "dry_run": true})",
                 true, "bad-email"},
        PlanCase{"email_two_addresses",
                 "{" + kLE + R"(, "email": "jo@example.org, al@example.org", "dry_run": true})", true,
                 "bad-email"},
        PlanCase{"email_quoted_local_part",
                 "{" + kLE + R"(, "email": "\"jo doe\"@example.org", "dry_run": true})"},
        PlanCase{"email_plain", "{" + kLE + R"(, "email": "jo.doe+acme@mail.example.org", "dry_run": true})"},
        PlanCase{
            "mac_key_in_a_dry_run",
            "{" + kLE + R"(, "eab_kid": "kid", "eab_hmac": "c2VjcmV0c2VjcmV0c2VjcmV0", "dry_run": true})",
            true, "eab-key-in-check",
            "the EAB MAC key is sent only with confirm: true; in a dry run or cert.preflight send "
            "eab_hmac_given: true instead"},
        PlanCase{"mac_key_announced", R"({"provider": "zerossl", "agree_tos": true, "eab_kid": "kid",
                                          "eab_hmac_given": true, "dry_run": true})"},
        PlanCase{"kid_without_mac_key", "{" + kLE + R"(, "eab_kid": "kid", "confirm": true})", false,
                 "eab-half",
                 "send both eab_kid and eab_hmac (eab_hmac_given: true in a dry run or cert.preflight), or "
                 "neither"},
        PlanCase{"announced_without_kid", "{" + kLE + R"(, "eab_hmac_given": true, "dry_run": true})", true,
                 "eab-half"},
        PlanCase{"short_mac_key",
                 "{" + kLE + R"(, "eab_kid": "kid", "eab_hmac": "c2hvcnQ", "confirm": true})", false,
                 "bad-eab", "eab_hmac is shorter than a MAC key is"},
        PlanCase{"kid_with_a_blank",
                 "{" + kLE + R"(, "eab_kid": "k id", "eab_hmac_given": true, "dry_run": true})", true,
                 "bad-eab", "eab_kid or eab_hmac is longer than a provider gives, or has spaces"},
        PlanCase{"zerossl_without_eab", R"({"provider": "zerossl", "agree_tos": true, "dry_run": true})",
                 true, "eab-needed",
                 "ZeroSSL needs external account binding: send eab_kid and eab_hmac from the account on its "
                 "site"},
        PlanCase{"terms_not_agreed", R"({"provider": "letsencrypt", "dry_run": true})", true,
                 "terms-not-agreed",
                 "registering accepts the provider's terms of service; read them (a dry run says where) and "
                 "send agree_tos: true"},
        // Every blocker is listed; the first is the name's, the directory's
        // comes after it.
        PlanCase{"name_before_directory",
                 R"({"provider": "custom", "name": "taken", "email": "x", "dry_run": true})", true, "exists"},
        PlanCase{"staging_warns_twice",
                 R"({"provider": "letsencrypt-staging", "agree_tos": true, "dry_run": true})", true, "", "",
                 "staging,provider-notes"},
        PlanCase{"custom_warns_nothing",
                 R"({"provider": "custom", "directory": "https://ca.example.org/dir", "agree_tos": true,
                     "dry_run": true})",
                 true, "", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(RegisterPlan, NotOfferedWithoutACME) {
  Fixture f;  // no ACME wiring: no ACME directory
  Certs c(f.d, f.cd);
  // agree_tos is missing as well, yet a single blocker is expected: planning stops at once when
  // ACME is not set up, before the terms are looked at, and the account comes back empty.
  auto [p, acct] = planRegister(c, true, argsOf(R"({"provider": "letsencrypt", "dry_run": true})"));
  EXPECT_FALSE(p.offered);
  ASSERT_EQ(p.blockers.size(), 1u);
  EXPECT_EQ(p.blockers[0].ID, "not-offered");
  EXPECT_EQ(p.blockers[0].Message, "ACME is not set up on this agent");
  EXPECT_EQ(acct.Name, "");
}

// Compares the whole sentence, so a change of wording has to be made here too. The part about EAB
// appears because a key ID is given, with eab_hmac_given speaking for the key that a check may not
// carry.
TEST(RegisterPlan, WouldSentence) {
  ACME a;
  auto [p, acct] = planRegister(
      *a.c, true, argsOf(R"({"provider": "zerossl", "agree_tos": true, "eab_kid": "k", "eab_hmac_given": true,
                 "dry_run": true})"));
  EXPECT_EQ(p.would,
            "register an ACME account zerossl at ZeroSSL (https://acme.zerossl.com/v2/DV90) with a new "
            "ECDSA P-256 key made here and kept 0600 in " +
                a.f.root.Sub("var/db/quorvane/pki/acme/accounts") +
                ", bound to the provider's account by EAB (the MAC key is used once and not kept); "
                "nothing is sent until confirm");
}

// The steps share one journal, so its counts must be read in order: none after the first refusal,
// one after the second, and still one at the end.
TEST(RegisterTool, RefusalsAndTheUnreachableDirectory) {
  ACME a;
  // A plain dry run with a blocker: refused, not journalled.
  auto r = a.call("acme.account_register", R"({"provider": "letsencrypt", "dry_run": true})");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("refused: registering accepts")) << r.error().Text();
  EXPECT_TRUE(a.f.journal.empty());
  // Both flags: refused and journalled.
  r = a.call("acme.account_register", R"({"provider": "letsencrypt", "dry_run": true, "confirm": true})");
  ASSERT_FALSE(r.ok());
  // With confirm set as well, registerAccount takes the c.refuse path, which writes an entry. No
  // name was sent, so the target is the provider's ID.
  ASSERT_EQ(a.f.journal.size(), 1u);
  EXPECT_TRUE(a.f.journal[0].starts_with(
      R"(host: certificates: tool=acme.account_register target="letsencrypt" by="unidentified" outcome=refused )"))
      << a.f.journal[0];
  // A member of the record that is not this tool's.
  r = a.call("acme.account_register",
             R"({"provider": "letsencrypt", "names": ["a.example"], "dry_run": true})");
  ASSERT_FALSE(r.ok());
  // The error has to quote the member, so that the sender can tell which one to drop.
  EXPECT_NE(r.error().Text().find(R"("names")"), std::string::npos) << r.error().Text();

  // Nothing listens there: the dry run still answers, with a warning.
  auto port = 1;  // privileged and unused: the connection is refused at once
  r = a.call("acme.account_register", R"({"provider": "custom", "directory": "http://127.0.0.1:)" +
                                          std::to_string(port) +
                                          R"(/dir", "agree_tos": true, "dry_run": true})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& reply = r->as_object();
  // TermsOf failed, so the terms stay empty while the rest of the plan is reported as usual.
  EXPECT_EQ(reply.at("terms_of_service"), "");
  EXPECT_EQ(reply.at("dry_run"), true);
  EXPECT_EQ(reply.at("account").at("name"), "custom");
  // Nothing was registered, and an unset time is shown as an empty text.
  EXPECT_EQ(reply.at("account").at("created"), "");
  const auto& warnings = reply.at("warnings").as_array();
  // A custom directory brings no staging or provider-notes warning, so the one entry must come
  // from the failed read.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("id"), "directory-unreachable");
  EXPECT_TRUE(str(warnings[0].at("message")).starts_with("the directory could not be read now: "));
  // Neither the refused member nor the successful dry run has added an entry.
  EXPECT_EQ(a.f.journal.size(), 1u);
}

TEST(RegisterTool, BusyLockIsNotJournalled) {
  ACME a;
  // The test itself is the other change. The lock has to stay in a variable that lives to the end,
  // or it would be free again before the call.
  auto held = pki::Lock(a.f.cd.acme.accounts.Dir, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.ok()) << held.error().Text();
  // The lock wait is the smaller of this and the time left, so with zero the call gives up instead
  // of waiting on the test's own lock.
  a.f.cd.acmeLockWait = std::chrono::milliseconds(0);
  a.rebuild();
  auto r = a.call("acme.account_register",
                  R"({"provider": "custom", "directory": "http://127.0.0.1:1/dir", "agree_tos": true,
                      "confirm": true})");
  ASSERT_FALSE(r.ok());
  // Nothing listens at the directory, so a call that got past the lock would fail with a different
  // text. The lock file lies beside the accounts directory, not in it.
  EXPECT_TRUE(r.error().Text().starts_with("the certificate authority is busy with another change (lock " +
                                           a.f.root.Sub("var/db/quorvane/pki/acme/.lock")))
      << r.error().Text();
  // registerAccount returns the lock's error ahead of its journal calls, as nothing had been tried
  // yet.
  EXPECT_TRUE(a.f.journal.empty());
  EXPECT_FALSE(a.f.cd.acme.accounts.Exists("custom"));
}

TEST(RegisterTool, SchemaBoundsTheTexts) {
  ACME a;
  // Picks the register tool by its place, so it has to stay first in acmeRows.
  const Row row = acmeRows(a.c).at(0);
  auto schema = row.spec.RenderSchema();
  row.spec.AdjustSchema(schema);
  const auto& props = schema.at("properties").as_object();
  EXPECT_EQ(schema.at("additionalProperties"), false);
  // Both names belong to the argument record but not to this tool. With additionalProperties
  // false, their absence from the schema is what forbids them.
  EXPECT_FALSE(props.contains("challenge"));
  EXPECT_FALSE(props.contains("names"));
  // The email and eab_hmac bounds repeat those in plainAddress and planEAB. Change both sides
  // together, or a text the schema allows is refused by the plan.
  EXPECT_EQ(props.at("email").at("maxLength"), 254);
  EXPECT_EQ(props.at("eab_hmac").at("maxLength"), 512);
  EXPECT_EQ(props.at("name").at("maxLength"), 63);
  // Counted against ProviderIDs, so adding a provider needs no change here.
  EXPECT_EQ(props.at("provider").at("enum").as_array().size(), acmecert::ProviderIDs().size());
  // Left out, agreement counts as not given, and the plan then blocks with terms-not-agreed.
  EXPECT_EQ(props.at("agree_tos").at("default"), false);
}

TEST(Preflight, AccountRegisterBranch) {
  ACME a;
  // The MAC key itself: answered, not viable.
  auto r = testing::preflight(acmeRows(a.c),
                              R"({"action": "acme.account_register", "provider": "zerossl", "agree_tos": true,
                             "eab_kid": "k", "eab_hmac": "c2VjcmV0c2VjcmV0c2VjcmV0", "dry_run": true})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The call succeeds and the blocker is part of the answer. The rest of the request is in order,
  // so the key's presence alone makes it not viable.
  EXPECT_FALSE(r->Viable);
  ASSERT_FALSE(r->Blockers.empty());
  EXPECT_EQ(r->Blockers[0].ID, "eab-key-in-check");
  // A confirm is judged as a check too: only announced, never sent.
  r = testing::preflight(acmeRows(a.c),
                         R"({"action": "acme.account_register", "provider": "letsencrypt", "agree_tos": true,
                        "dry_run": true})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // This provider needs no EAB and the name falls to its ID, so these few arguments make a plan
  // that could go ahead.
  EXPECT_TRUE(r->Viable);
  EXPECT_TRUE(r->Would.starts_with("register an ACME account letsencrypt at Let's Encrypt (")) << r->Would;
  // A name of the record that is not the tool's.
  r = testing::preflight(
      acmeRows(a.c),
      R"({"action": "acme.account_register", "provider": "letsencrypt", "challenge": "http-01"})");
  // A foreign argument is an error of the call, not a blocker in an answer.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().Text(),
      R"(arguments: "challenge" is not an argument of acme.account_register; send only the arguments in )"
      "its input schema");
  // Neither flag: the tool's own refusal.
  r = testing::preflight(
      acmeRows(a.c), R"({"action": "acme.account_register", "provider": "letsencrypt", "agree_tos": true})");
  ASSERT_TRUE(r.ok());
  // A missing flag, unlike the foreign argument above, still gets an answer that lists the
  // blocker.
  ASSERT_FALSE(r->Blockers.empty());
  EXPECT_EQ(r->Blockers[0].ID, "dry-run-or-confirm");
  // Not even the viable plan left an entry: asking is not journalled.
  EXPECT_TRUE(a.f.journal.empty());
}

TEST(AccountList, ArgumentsAndNotSetUp) {
  ACME a;
  // Absent, null and empty arguments mean the same to a tool that takes none.
  for (std::string_view ok : {"", "null", "{}"}) EXPECT_TRUE(a.call("acme.account_list", ok).ok()) << ok;
  EXPECT_FALSE(a.call("acme.account_list", R"({"name": "x"})").ok());
  // The 8193 letters and the nine characters around them make 8202 bytes. x is not an argument
  // either, but the text looked for is the one about size, so the length has to be judged first.
  auto big = a.call("acme.account_list", R"({"x": ")" + std::string(8193, 'a') + R"("})");
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().Text().find("bytes is more than this tool takes"), std::string::npos);

  // Clearing dir is enough to make ACME count as not set up. The tool then answers with an error,
  // not with empty lists.
  a.f.cd.acme.dir.clear();
  a.rebuild();
  auto r = a.call("acme.account_list", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "ACME is not set up on this agent");
}

TEST(AccountList, EmptyMachineGivesEmptyLists) {
  ACME a;
  auto r = a.call("acme.account_list", "{}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& o = r->as_object();
  // Lists with nothing in them must still be arrays, not null or left out, so that a reader can go
  // through them without a special case.
  for (auto key : {"accounts", "unreadable", "dns_providers"}) {
    ASSERT_TRUE(o.at(key).is_array()) << key;
    EXPECT_TRUE(o.at(key).as_array().empty()) << key;
  }
  EXPECT_EQ(o.at("challenges"), (boost::json::array{"http-01", "dns-01"}));
  const auto& providers = o.at("providers").as_array();
  // Adding a provider changes this count, and custom has to stay last.
  ASSERT_EQ(providers.size(), 9u);
  EXPECT_EQ(providers.back().at("id"), "custom");
  // With nothing configured the webroot is the default under the fake root. Its absence is told in
  // the reply and does not fail the call.
  EXPECT_EQ(str(o.at("webroot")), a.f.root.Sub("var/db/acme/challenges"));
  EXPECT_NE(str(o.at("webroot_problem")), "");  // not there
  EXPECT_EQ(o.at("config_problem"), "");
}

TEST(AccountList, ProblemsAreReportedInside) {
  // Sets a credential file with mode 0644 and an account key with mode 0640 beside a good account,
  // and expects one successful reply that puts each problem in its own place.
  ACME a;
  const std::string cred = a.f.root.File("/usr/local/etc/quorvane/cf.token", "s3cr3t-api-token", 0644);
  a.configure(R"({"acme": {"webroot": "/", "dnsProviders": [{"name": "cf", "type": "cloudflare",
                  "zones": ["Example.org"], "credentialFile": ")" +
              cred + R"("}]}})");
  // No Created is set on either account, which is why created is empty in the reply further down.
  acmecert::Account good{.Name = "good", .Provider = "custom", .Directory = "https://ca.example.org/dir"};
  acmecert::Account bad = good;
  bad.Name = "bad";
  const auto& accounts = a.f.cd.acme.accounts;
  base::Made made;
  ASSERT_FALSE(accounts.Add(good, *pki::NewServiceKey(), made));
  ASSERT_FALSE(accounts.Add(bad, *pki::NewServiceKey(), made));
  // The mode is changed only after Add has written the key, which lies in key.pem in a directory
  // named after the account.
  ASSERT_EQ(::chmod((accounts.Dir + "/bad/key.pem").c_str(), 0640), 0);

  auto r = a.call("acme.account_list", "{}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& o = r->as_object();
  // The bad account moves from accounts to unreadable, where it has a reason, and does not take
  // the good one with it.
  ASSERT_EQ(o.at("accounts").as_array().size(), 1u);
  EXPECT_EQ(o.at("accounts").at(0).at("name"), "good");
  EXPECT_EQ(o.at("accounts").at(0).at("created"), "");
  ASSERT_EQ(o.at("unreadable").as_array().size(), 1u);
  EXPECT_EQ(o.at("unreadable").at(0).at("name"), "bad");
  EXPECT_NE(str(o.at("unreadable").at(0).at("reason")), "");
  ASSERT_EQ(o.at("dns_providers").as_array().size(), 1u);
  const auto& dns = o.at("dns_providers").at(0).as_object();
  EXPECT_EQ(dns.at("zones"), (boost::json::array{"Example.org"}));  // as configured
  EXPECT_EQ(str(dns.at("credential_file")), cred);
  // The problem has to name the mode that was found, so the reader can see what to change.
  EXPECT_NE(str(dns.at("credential_problem")).find("0644"), std::string::npos)
      << dns.at("credential_problem");
  EXPECT_EQ(o.at("webroot"), "/");
  // Only the configuration's own text counts here, so the file modes above leave it empty.
  EXPECT_EQ(o.at("config_problem"), "");
  // The token never reaches the reply.
  jsonio::Writer w;
  // The whole reply is encoded and searched, so the token would be found in whichever field it
  // turned up, problem texts included.
  w.Value(*r);
  EXPECT_EQ(w.Take().find("s3cr3t"), std::string::npos);
}

// The reply's encoding is kept while it reads the same, but every call
// reads the accounts and credential files again.
TEST(AccountList, EachCallReadsAfresh) {
  ACME a;
  const std::string cred = a.f.root.File("/usr/local/etc/quorvane/cf.token", "s3cr3t-api-token", 0644);
  a.configure(R"({"acme": {"dnsProviders": [{"name": "cf", "type": "cloudflare",
                  "zones": ["example.org"], "credentialFile": ")" +
              cred + R"("}]}})");
  auto first = a.call("acme.account_list", "{}");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto again = a.call("acme.account_list", "{}");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // Nothing changed between the two calls, so the replies must be equal whether or not the
  // encoding was made anew.
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(first->at("accounts").as_array().empty());
  // The file has mode 0644, which gives the chmod further down a problem to clear.
  EXPECT_NE(str(first->at("dns_providers").at(0).at("credential_problem")), "");

  base::Made made;
  // Added straight to the store and not through a tool, so the list can learn of it only by
  // reading the files again.
  ASSERT_FALSE(a.f.cd.acme.accounts.Add(
      acmecert::Account{.Name = "new", .Provider = "custom", .Directory = "https://ca.example.org/dir"},
      *pki::NewServiceKey(), made));
  auto added = a.call("acme.account_list", "{}");
  ASSERT_TRUE(added.ok()) << added.error().Text();
  ASSERT_EQ(added->at("accounts").as_array().size(), 1u);
  EXPECT_EQ(added->at("accounts").at(0).at("name"), "new");

  // Only the mode changes, neither path nor content, so a reply renewed on a change of content
  // alone would still show the old problem.
  ASSERT_EQ(::chmod(cred.c_str(), 0600), 0);
  auto after = a.call("acme.account_list", "{}");
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(after->at("accounts"), added->at("accounts"));
  EXPECT_EQ(after->at("dns_providers").at(0).at("credential_problem"), "");
}

TEST(AccountList, ASetAsideObjectGivesTheDefaults) {
  ACME a;
  // One relative path spoils the whole acme object: the dnsProviders entry beside it is dropped
  // too, and the tool carries on with the defaults.
  a.configure(R"({"acme": {"webroot": "srv/acme", "dnsProviders": [{"name": "cf", "type": "cloudflare",
                  "zones": ["example.org"], "credentialFile": "/x"}]}})");
  auto r = a.call("acme.account_list", "{}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& o = r->as_object();
  EXPECT_TRUE(str(o.at("config_problem")).ends_with(R"(acme.webroot "srv/acme" is not an absolute path)"))
      << o.at("config_problem");
  EXPECT_EQ(str(o.at("webroot")), a.f.root.Sub("var/db/acme/challenges"));
  // Empty although cf was configured, since nothing is kept from an object that was set aside.
  EXPECT_TRUE(o.at("dns_providers").as_array().empty());
}

}  // namespace
}  // namespace tools::acme
