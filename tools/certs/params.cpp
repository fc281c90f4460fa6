// The parameter records of the certificate and trust tools and the tables
// that group them by tool. The records are the one source of each tool's
// input schema, its documentation and the names its decoding admits, so
// every limit a help text states is the constant the plan enforces.
#include "tools/certs/params.h"

#include <fmt/format.h>

#include "pki/certstore/store.h"
#include "pki/devicetrust/installer.h"
#include "pki/judge.h"
#include "pki/master.h"
#include "pki/revocation/lists.h"

namespace tools::certs {

// Completes the shared parameter records with their permitted values and derives cert.preflight's
// input from them. The records exist once and are handed out by const reference; whoever needs a
// variant, such as the all-optional list for preflight, works on copies. Limits that a record
// cannot express are added later by hooks that edit the rendered JSON schema, and those hooks
// touch a property only if the schema has it. The host-name pattern and the reload labels are
// likewise built once and shared.
CertRecords::CertRecords() {
  purpose.Enum = pki::Purposes();
  formatExport.Enum = exportFormats();
  formatExport.EnumHelp = EnumHelpTable{
      {"pem", "the certificate and its intermediates, PEM text; no key"},
      {"der", "the certificate alone, DER; no key"},
      {"pkcs12",
       "certificate, intermediates and key in an encrypted PKCS#12 file; needs includeKey and password"},
      {"pkcs7", "the certificate and its intermediates as a PKCS#7 (.p7b) bundle, DER; no key"}};
  reason.Enum = revocation::ReasonNames();
  reason.EnumHelp = EnumHelpTable{{"unspecified", "no reason given"},
                                  {"keyCompromise", "its private key is, or may be, known to someone else"},
                                  {"affiliationChanged", "the name or the organisation in it has changed"},
                                  {"superseded", "another certificate replaces it"},
                                  {"cessationOfOperation", "what it was for is no longer run"},
                                  {"privilegeWithdrawn", "what it allowed is no longer allowed"}};
  for (auto f : devicetrust::Formats) formatDevice.Enum.emplace_back(f);
  formatDevice.EnumHelp = EnumHelpTable{
      {"pem", "PEM (.crt): Android, Linux, FreeBSD, Firefox"},
      {"der", "DER (.cer): Windows"},
      {"mobileconfig", "Apple configuration profile (.mobileconfig), unsigned: macOS, iOS, iPadOS"},
      {"p7b", "PKCS#7 (.p7b): the Windows certificate manager"}};
}

// Built on the first call and kept until the program ends, so references stay valid. The
// constructor runs inside this initialisation and must not call certRecords() itself.
const CertRecords& certRecords() {
  static const CertRecords r;
  return r;
}

// A function-local static, so the CertRecords constructor can use it whatever the order in which
// globals are initialised. A format added here also needs its help line in the constructor.
const std::vector<std::string>& exportFormats() {
  static const std::vector<std::string> f{"pem", "der", "pkcs12", "pkcs7"};
  return f;
}

// Works on a copy: clearing Required in the records themselves would make the arguments optional
// for the tools that demand them.
std::vector<Param> optionalAll(const std::vector<Param>& in) {
  std::vector<Param> out = in;
  for (auto& p : out) p.Required = false;
  return out;
}

// Puts the required action first, then the tools' records and the joined ones, all optional,
// because which arguments are needed depends on the action. Names are not made unique: the export
// and device format records both come in as "format", and closeCertPreflightInput settles what
// that property says.
std::vector<Param> preflightParams(const std::vector<std::string>& actions,
                                   const std::vector<Param>& joined) {
  const CertRecords& r = certRecords();
  std::vector<Param> out{Param{.Name = "action",
                               .Title = "Tool",
                               .Help = "the tool you are about to call",
                               .Type = "string",
                               .Required = true,
                               .Enum = actions}};
  // optionalAll returns a fresh vector that lives as long as the loop, so moving its elements out
  // leaves the shared records intact.
  for (auto& p : optionalAll({r.nameNew,          r.purpose,      r.pemImport,    r.der,
                              r.pkcs12,           r.pkcs7,        r.keyPEM,       r.password,
                              r.formatExport,     r.includeKey,   r.confirmName,  r.csrPEM,
                              r.master,           r.dryRunMaster, r.serial,       r.reason,
                              r.namesIssue,       r.force,        r.formatDevice, r.fingerprintDistrust,
                              r.providerPreflight})) {
    out.push_back(std::move(p));
  }
  for (auto& p : optionalAll(joined)) out.push_back(std::move(p));
  return out;
}

void boundMasterInput(boost::json::object& schema) {
  if (auto* p = certcore::schemaProperty(schema, "csr_pem")) (*p)["maxLength"] = kMaxCSRBytes;
  if (auto* p = certcore::schemaProperty(schema, "master")) {
    // The first and last characters are matched on their own, so the middle may hold the limit
    // less two: with 63 the pattern reads {0,61}. The optional group lets a single character such
    // as "m" match. Doubled braces are fmt's way to write a literal one.
    static const std::string pattern =
        fmt::format("^[A-Za-z0-9]([A-Za-z0-9-]{{0,{}}}[A-Za-z0-9])?$", pki::kMaxMasterName - 2);
    (*p)["minLength"] = 1;
    (*p)["maxLength"] = pki::kMaxMasterName;
    (*p)["pattern"] = pattern;
  }
}

// Runs on the finished schema: the general closing first, then the bounds for the master request,
// then the two properties whose meaning differs between tools.
void closeCertPreflightInput(boost::json::object& schema) {
  certcore::closeCertInput(schema);
  boundMasterInput(schema);
  // Both format records share the name: list every format either tool takes,
  // so a validating client can preflight cert.export too; the plan judges.
  if (auto* p = certcore::schemaProperty(schema, "format")) {
    (*p)["enum"] = boost::json::array{"pem", "der", "mobileconfig", "p7b", "pkcs12", "pkcs7"};
    (*p)["description"] =
        "cert.trust_bundle: the kind of device the root is for (pem, der, mobileconfig, p7b). cert.export: "
        "the file to produce (pem, der, pkcs12, pkcs7)";
    // The per-value help comes from a record that knows just its own tool's formats, so it would
    // not fit the merged list; the description above takes its place.
    p->erase("x-enumDescriptions");
    p->erase("x-enumHelp");
  }
  // One property has to accept both a typed name and a boolean, so the type becomes a list; which
  // of them is right depends on the action.
  if (auto* p = certcore::schemaProperty(schema, "confirm")) {
    (*p)["type"] = boost::json::array{"string", "boolean"};
    (*p)["description"] =
        "cert.delete and trust.remove: the name again. cert.master_intermediate: true to sign";
  }
}

// Each label has 1 to 63 characters, 1 + 61 + 1 at most, and neither starts nor ends with a
// hyphen. A wildcard can stand only as the whole leftmost label and needs a name after it. Upper
// case does not match, so a caller must lower the name first.
const std::regex& hostNamePattern() {
  static const std::regex re(
      R"(^(\*\.)?([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)*[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$)");
  return re;
}

// The transparent comparator lets find() take a string_view without building a string.
const std::map<std::string, std::string, std::less<>>& reloadLabels() {
  static const std::map<std::string, std::string, std::less<>> l{
      {"reloaded", "loaded the renewed certificate"},
      {"not-running", "not running; reads it when it starts"},
      {"failed-kept-old", "could not load it; the old certificate is kept"},
      {"left-to-operator", "restart it yourself to load it"},
      {"would-reload", "would be reloaded"}};
  return l;
}

}  // namespace tools::certs
