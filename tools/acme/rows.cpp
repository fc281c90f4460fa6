// The ACME tools' parameter records, their schema hook and their rows.
#include <algorithm>
#include <string.h>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "tools/acme/acme.h"
#include "tools/acme/order.h"
#include "tools/certcore/params.h"
#include "tools/certcore/row.h"
#include "tools/core/kept.h"

namespace tools::acme {

namespace {

// The parameter records that the rows and the preflight list copy from, so a parameter has the
// same help text and choices wherever it is offered. The field initialisers give the name, title,
// required flag and help; the constructor adds the choices and the default, which need the
// finished fields.
struct Records {
  // This names the account at registration. In acme.order the argument called name is the store
  // entry instead, and the account's name goes into provider.
  Param name = certcore::textParam(
      "name", "Account name", false,
      "what to call the account on this machine (1 to 32 of a-z, 0-9, _ and -); empty is the "
      "provider's id. acme.order takes this name as its provider argument");
  Param provider = certcore::textParam(
      "provider", "Provider", true,
      "the ACME certificate authority; custom is any other RFC 8555 server, by directory");
  Param directory =
      certcore::textParam("directory", "Directory URL", false,
                          "for provider custom only: the server's directory URL, https (plain http only on "
                          "loopback, for a test server)");
  Param email = certcore::textParam(
      "email", "Contact email", false,
      "where the provider writes about the account and its certificates; optional for most");
  Param eabKid = certcore::textParam(
      "eab_kid", "EAB key id", false,
      fmt::format("for a provider that needs external account binding (ZeroSSL, Google, {}): "
                  "the key id from the account on its site",
                  acmecert::kSSLcomBrand));
  // Carries a secret, so it is treated apart from the other fields: acmePreflightRecords leaves it
  // out, closeACMEInput caps its length, and the destructor of acmeArgs wipes the value.
  Param eabHMAC =
      certcore::textParam("eab_hmac", "EAB MAC key", false,
                          "the MAC key that goes with eab_kid, base64url as the provider gives it, sent only "
                          "with confirm: true (a dry run or cert.preflight that carries it is refused; send "
                          "eab_hmac_given instead). Used once to register; never kept, logged or returned");
  Param eabGiven =
      certcore::flagParam("eab_hmac_given", "EAB MAC key will be sent",
                          "in a dry run or cert.preflight: true to say the MAC key will be sent with the "
                          "confirm, without sending it");
  Param agreeTOS = certcore::flagParam(
      "agree_tos", "I agree to the provider's terms",
      "true to agree to the provider's terms of service, which registering accepts; a dry "
      "run shows where they are");

  // acme.order's.
  Param orderName = certcore::storeNameRecord();
  // Has the same wire name as the provider record above but another meaning: an account name,
  // which the user may have chosen, so it gets no list of choices. A row lists one of the two
  // records, not both, since a schema property can be there only once.
  Param account = certcore::textParam(
      "provider", "Account", true,
      "the ACME account to order with, by its name in acme.account_list (the provider's id "
      "unless it was named otherwise)");
  // Filled in by hand because it is an array and not a text. The upper bound in the help comes
  // from kMaxOrderNames, so the text follows that constant; the record itself sets no limit on the
  // count.
  Param names =
      Param{.Name = "names",
            .Title = "Names",
            .Help = fmt::format("the DNS names (a leading *. for a wildcard, dns-01 only) and addresses "
                                "(http-01 only) it is for, 1 to {}",
                                acmerenewal::kMaxOrderNames),
            .Type = "array",
            .Required = true};
  Param challenge = certcore::textParam("challenge", "Challenge", true,
                                        "how the CA checks this machine controls the names");
  Param dnsProvider = certcore::textParam(
      "dns_provider", "DNS provider", false,
      "for dns-01: the configured DNS provider to use, by name; empty picks the one whose "
      "zone each name is in");
  // Optional, with server as its single choice, so leaving it out and sending server ask for the
  // same thing.
  Param purpose = certcore::textParam("purpose", "Purpose", false,
                                      "server (the default): ACME certificates are for TLS servers");

  // Runs after the field initialisers, so it changes records that are already complete apart from
  // their choices and defaults.
  Records() {
    // Taken from the ACME certificate code and not written out here, so the schema offers the
    // providers that code knows. The account record is left without such a list, or an account
    // named otherwise than its provider could not be ordered with.
    provider.Enum = acmecert::ProviderIDs();
    agreeTOS.Default = boost::json::value(false);
    // The strings must stay the same as the keys of EnumHelp below, which explains each choice.
    // tls-alpn-01 is listed with a help text that says it is not built, so a caller can read why
    // it does not work.
    challenge.Enum = {"http-01", "dns-01", "tls-alpn-01"};
    challenge.EnumHelp = EnumHelpTable{
        {"http-01",
         "the CA fetches a file from this machine's nginx on port 80 at /.well-known/acme-challenge/: each "
         "name must reach this machine from the internet"},
        {"dns-01",
         "a TXT record in the name's zone, through a configured DNS provider (Cloudflare or RFC 2136); the "
         "only one for a wildcard or a machine no CA can reach"},
        {"tls-alpn-01",
         "not built: nginx holds port 443 on every appliance, so the agent cannot answer on it"}};
    purpose.Enum = {"server"};
  }
};

// Built at the first call and then shared; the language makes that first construction safe against
// concurrent calls. A namespace-scope object would be built during static initialisation, perhaps
// before the things in other source files that the constructor and initialisers use. The reference
// is const, so callers copy records and cannot change them for one another.
const Records& records() {
  static const Records r;
  return r;
}

}  // namespace

// Wipes the MAC key before the string gives its memory back. explicit_bzero is used because a
// plain memset just before the memory is freed may be optimised away. Each copy of the record
// wipes its own string when it ends.
acmeArgs::~acmeArgs() {
  if (!EABHMAC.empty()) ::explicit_bzero(EABHMAC.data(), EABHMAC.size());
}

// The parameters of registering and ordering in one list, for cert.preflight. eab_hmac is left out
// and eab_hmac_given stands in for it, so the key itself has no place in a preflight. A new
// parameter of either tool does not get here by itself; it has to be added to this list as well.
std::vector<Param> acmePreflightRecords() {
  const Records& r = records();
  return {r.directory, r.email, r.eabKid, r.eabGiven, r.agreeTOS, r.challenge, r.dnsProvider};
}

// The schema hook of the two changing tools. The shared closing from certcore runs first and the
// length limits are set after it, so for the names in the table the figures here are the ones that
// stay.
void closeACMEInput(boost::json::object& schema) {
  certcore::closeP2Input(schema);
  // One table serves both schemas, whose provider property means a provider id in one and an
  // account name in the other; 32 is also the longest account name the help allows. JSON Schema
  // counts maxLength in characters. The longest challenge, tls-alpn-01, has 11, within its 16.
  static constexpr std::pair<std::string_view, int> kLengths[] = {
      {"provider", 32},  {"directory", 512},   {"email", 254},    {"eab_kid", 256},
      {"eab_hmac", 512}, {"dns_provider", 32}, {"challenge", 16},
  };
  for (const auto& [name, max] : kLengths) {
    // A property the schema does not have gives null and is passed over: acme.order has no eab_kid
    // and acme.account_register has no challenge, so those entries do nothing there.
    if (auto* p = certcore::schemaProperty(schema, name)) (*p)["maxLength"] = max;
  }
}

// Builds the rows for one Certs object, which they share through c. The parameter records are
// copied into each row, so a row does not depend on the shared instance afterwards.
std::vector<Row> acmeRows(std::shared_ptr<const Certs> c) {
  const Records& r = records();
  // A std::string, so that + can join it to the literals on either side of it in the summary.
  const std::string ssl(acmecert::kSSLcomBrand);
  std::vector<Row> rows;
  // The changing ACME tools answer through the ACME wiring's availability,
  // not the stores' place.
  rows.push_back(certcore::certRow<ACMERegisterReply>(
      c,
      certcore::Decl<acmeArgs>{
          .spec =
              Spec{.Name = "acme.account_register",
                   .Summary =
                       "Register an ACME account at a certificate authority -- Let's Encrypt, ZeroSSL, "
                       "Buypass, Google Trust Services, " +
                       ssl +
                       " (production or staging), or any other RFC 8555 server by its directory URL -- with "
                       "a new key made here and kept 0600, never returned. A provider that needs external "
                       "account binding (ZeroSSL, Google, " +
                       ssl +
                       ") takes eab_kid and eab_hmac from the account on its site; the MAC key is used once "
                       "and not kept or logged. Optional: a machine with no internet never needs it, and the "
                       "installation authority goes on regardless.",
                   .When = "Once per provider, before acme.order. Ask with dry_run first: it says what would "
                           "be sent and where the provider's terms are.",
                   .HowToFill =
                       "Send provider, agree_tos, and exactly one of dry_run and confirm; directory only for "
                       "custom.",
                   .Params = {r.name, r.provider, r.directory, r.email, r.eabKid, r.eabHMAC, r.eabGiven,
                              r.agreeTOS, certcore::dryRunRecord(), certcore::confirmRecord()},
                   .Examples = {Example{"Let's Encrypt staging",
                                        boost::json::object{{"provider", "letsencrypt-staging"},
                                                            {"email", "hostmaster@example.org"},
                                                            {"agree_tos", true},
                                                            {"dry_run", true}}}},
                   .Related = {"acme.account_list", "acme.order"},
                   .AdjustSchema = closeACMEInput},
          .changes = true,
          .needs = certcore::needsACME,
          .planned = [](const Certs& x, const acmeArgs& a) { return planRegister(x, true, a).first; },
          .placed = false},
      registerAccount));
  // Uses the same argument record as registration, while Params decides which names this tool
  // offers. Its planned hook calls planOrder and passes on just the plan, the first of the pair;
  // the second part is dropped there.
  rows.push_back(certcore::certRow<ACMEOrderReply>(
      c,
      certcore::Decl<acmeArgs>{
          .spec = Spec{.Name = "acme.order",
                       .Summary = "Get a certificate by ACME from a registered account's provider for the "
                                  "given names and keep it in the store under a name, like an imported one "
                                  "(source acme), with a key made here. http-01 is answered from the web "
                                  "root nginx serves at /.well-known/acme-challenge/; dns-01 through a "
                                  "configured DNS provider (Cloudflare, or RFC 2136 with TSIG), whose secret "
                                  "is read from its file and never returned; tls-alpn-01 is not built. It is "
                                  "renewed by cert.renew and the daily job with a third of its life left, "
                                  "keeping its key; if renewal fails near the end, the installation "
                                  "authority's certificate for the same names takes its place until ACME "
                                  "works again. The admin site serves an ACME certificate that names the "
                                  "machine in preference to the authority's. A public CA publishes every "
                                  "name in Certificate Transparency logs.",
                       .When = "On a machine the internet can reach (http-01) or whose DNS a provider here "
                               "can change (dns-01), for a certificate public clients trust. Ask with "
                               "dry_run first.",
                       .HowToFill = "Send name, provider (the account), names, challenge, and exactly one of "
                                    "dry_run and confirm.",
                       .Params = {r.orderName, r.account, r.names, r.challenge, r.dnsProvider, r.purpose,
                                  certcore::dryRunRecord(), certcore::confirmRecord()},
                       .Examples = {Example{
                           "The admin site's name by http-01",
                           boost::json::object{{"name", "web-public"},
                                               {"provider", "letsencrypt"},
                                               {"names", boost::json::array{"admin.example.org"}},
                                               {"challenge", "http-01"},
                                               {"dry_run", true}}}},
                       .Related = {"cert.list", "cert.renew"},
                       .AdjustSchema = closeACMEInput},
          .changes = true,
          .needs = certcore::needsACME,
          .planned = [](const Certs& x, const acmeArgs& a) { return planOrder(x, a).first; },
          .placed = false},
      order));
  // Takes no arguments and changes nothing, so it has neither a planned hook nor dry_run and
  // confirm. The kept reply sits behind a shared_ptr so that copies of the handler use the same
  // one, and so that the handler, whose call operator is const, can still update it.
  rows.push_back(readsOnly(certcore::certRow<ACMEAccountListReply>(
      c,
      certcore::Decl<NoArgs>{
          .spec =
              Spec{.Name = "acme.account_list",
                   .Summary =
                       "The ACME accounts registered on this machine (never their keys), the providers that "
                       "can be registered at with their directories and whether they need EAB, the DNS "
                       "providers configured for dns-01 (never their secrets) and whether each one's "
                       "credential file can be used, and whether the http-01 web root is there. Read-only.",
                   .When = "Before acme.account_register or acme.order, to see what is set up.",
                   .Related = {"acme.account_register", "acme.order"}},
          .needs = certcore::needsACME,
          .placed = false},
      [kept = std::make_shared<KeptReply<accountListFrom>>()](const Certs& x) -> base::Result<mcp::Reply> {
        // The accounts are kept while their files are unchanged, the rest
        // read at every call; the encoding is kept for as long as both are
        // the same.
        auto read = accountListRead(x);
        // A failed read is returned before the kept reply is looked at, so an older answer does
        // not hide the error.
        if (!read) return read.error();
        if (auto same = kept->Find(*read)) return *same;
        // The reply has to be made from the reading before the next line moves that reading into
        // the kept entry.
        ACMEAccountListReply whole = accountListWhole(*read);
        return kept->Keep(std::move(*read), std::move(whole));
      })));
  return rows;
}

// Hands over acmeRows as a function, to be called once there is a Certs object, but makes the
// preflight list at once, which builds the shared records if nothing has yet.
certcore::Joined Table() {
  return certcore::Joined{.rows = acmeRows, .preflightParams = acmePreflightRecords()};
}

}  // namespace tools::acme
