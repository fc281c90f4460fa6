// The parameter records of the certificate and trust tools and the tables
// that group them by tool. The records are the one source of each tool's
// input schema, its documentation and the names its decoding admits, so
// every limit a help text states is the constant the plan enforces.
#include <fmt/format.h>

#include "pki/certstore/store.h"
#include "pki/devicetrust/installer.h"
#include "pki/judge.h"
#include "pki/master.h"
#include "pki/revocation/lists.h"
#include "tools/certs/acme.h"
#include "tools/certs/internal.h"

namespace tools::certs {

namespace {

Param text(std::string name, std::string title, bool required, std::string help) {
  return Param{.Name = std::move(name),
               .Title = std::move(title),
               .Help = std::move(help),
               .Type = "string",
               .Required = required};
}

Param flag(std::string name, std::string title, std::string help, std::optional<bool> def = std::nullopt) {
  Param p{.Name = std::move(name), .Title = std::move(title), .Help = std::move(help), .Type = "boolean"};
  if (def) p.Default = boost::json::value(*def);
  return p;
}

// Every record, completed, built once.
struct Records {
  Param nameStore =
      text("name", "Name", true, "the certificate's name in this machine's store, as cert.list gives it");
  Param nameNew = text("name", "Name", true,
                       "a name for it: lower-case letters, digits, dot, underscore and hyphen; not starting "
                       "quorvane-");
  Param purpose =
      text("purpose", "Purpose", true, "what this machine uses it for; its extended key usage must allow it");
  Param pemImport =
      text("pem", "PEM text", false,
           "the certificate, its intermediates and its private key, as PEM text; an encrypted key (ENCRYPTED "
           "PRIVATE KEY) is opened with password. Send exactly one of pem, der, pkcs12, pkcs7");
  Param der = text("der", "DER (base64)", false,
                   "one DER certificate, base64-encoded. A DER file carries no key: send it with key_pem");
  Param pkcs12 =
      text("pkcs12", "PKCS#12 / PFX (base64)", false,
           "a PKCS#12 (.p12, .pfx) file with the certificate, its chain and its key, base64-encoded; "
           "needs password");
  Param pkcs7 =
      text("pkcs7", "PKCS#7 / P7B chain", false,
           "a .p7b certificate bundle: base64 of the DER file, or the PEM text (-----BEGIN PKCS7-----). "
           "It carries no key: send it with key_pem");
  Param keyPEM =
      text("key_pem", "Private key (PEM)", false,
           "the private key for der or pkcs7, as PEM text; an encrypted one (ENCRYPTED PRIVATE KEY) is "
           "opened with password");
  Param password = text(
      "password", "Password", false,
      fmt::format(
          "on import, the password of a PKCS#12 file or of an encrypted PKCS#8 key; on export with "
          "includeKey, and for cert.root_export_offline, the one that protects the PKCS#12 file ({} to {} "
          "characters; for the root's file it is kept nowhere, and without it the root key cannot be "
          "opened). Never written to any log",
          kMinPasswordChars, kMaxPasswordBytes));
  Param formatExport = text("format", "Format", true, "the file to produce");
  Param includeKey =
      flag("includeKey", "Include the private key",
           "true to put the private key in the file (pkcs12 only, with a password). The key then "
           "exists off this machine; this is logged",
           false);
  Param confirmName = text("confirm", "Type the name to confirm", true,
                           "the name again, exactly: what is removed is the one you named twice");
  Param nameTrustNew =
      text("name", "Name", true,
           "a name for the authority in this machine's trust store: lower-case letters, digits, "
           "dot, underscore and hyphen");
  Param nameTrustAdded =
      text("name", "Name", true,
           "the name it was added under, as trust.list gives it; only authorities added with "
           "trust.add can be removed here");
  Param pemTrust =
      text("pem", "Certificate (PEM)", true,
           "one certificate authority's certificate, or one self-signed certificate, as PEM text");
  Param csrPEM =
      text("csr_pem", "Certificate request (PEM)", true,
           fmt::format("the fleet master's certificate request, PEM, its key ECDSA P-256 or P-384; at "
                       "most {} bytes. Only its key is used: the subject and names are set here",
                       kMaxCSRBytes));
  Param master =
      text("master", "Master name", true,
           "the fleet master's name, one host-name label: letters, digits and '-', not starting or "
           "ending with '-'");
  Param dryRunMaster =
      flag("dry_run", "Dry run",
           "true to be told what would be issued, and change nothing. Send exactly one of dry_run "
           "and confirm");
  Param confirmMaster =
      flag("confirm", "Sign it", "true to sign the intermediate. Send exactly one of dry_run and confirm");
  Param dryRun =
      flag("dry_run", "Dry run",
           "true to be told what would be done, and change nothing. Send exactly one of dry_run and "
           "confirm");
  Param confirm =
      flag("confirm", "Confirm the change", "true to do it. Send exactly one of dry_run and confirm");
  Param nameRenew =
      text("name", "Certificate", false,
           "one certificate the installation's authority keeps (quorvane-web, quorvane-agents, or one "
           "cert.issue made); empty for every one");
  Param force =
      flag("force", "Renew even if current",
           "true to renew the named certificate even when it has more than a third of its life left; "
           "needs name",
           false);
  Param nameRevoke =
      text("name", "Certificate", false,
           "a certificate cert.issue made, by its name in the store. Send exactly one of name and "
           "serial");
  Param serial =
      text("serial", "Serial number", false,
           "the serial number of a certificate this installation's authority issued, in hex; colons "
           "are allowed. Send exactly one of name and serial");
  Param reason = text("reason", "Reason", true, "why it is revoked, as RFC 5280 says it");
  Param namesIssue =
      Param{.Name = "names",
            .Title = "Names",
            .Help = fmt::format("the DNS names and addresses it is for, 1 to {} of them", kMaxIssueNames),
            .Type = "array",
            .Required = true};
  Param formatDevice = text("format", "Device format", true, "the kind of device the root is for");
  Param passwordRoot =
      text("password", "Password for the file", true,
           fmt::format("the password the PKCS#12 file is encrypted under, {} to {} characters. It "
                       "is not kept anywhere: without it the file, and so the root key, cannot be "
                       "opened",
                       kMinPasswordChars, kMaxPasswordBytes));
  Param nameDistrust =
      text("name", "Added as", false,
           "an authority added with trust.add, by the name trust.list gives it; its added source "
           "goes too. Send exactly one of name, fingerprint and pem");
  Param fingerprintDistrust = text(
      "fingerprint", "SHA-256 fingerprint", false,
      "the SHA-256 of an authority this machine trusts -- base system, package or added -- as trust.list "
      "gives it; colons optional. Send exactly one of name, fingerprint and pem");
  Param pemDistrust =
      text("pem", "Certificate (PEM)", false,
           "one authority's certificate as PEM text, to distrust it whether or not it is trusted "
           "here now, so a package that ships it later does not make it trusted. Send exactly one "
           "of name, fingerprint and pem");
  Param fingerprintUndistrust =
      text("fingerprint", "SHA-256 fingerprint", true,
           "the SHA-256 of an authority distrusted with trust.distrust, as trust.list gives it in untrusted; "
           "colons optional");
  Param providerPreflight = text("provider", "Provider or account", false,
                                 "acme.account_register: the provider's id; acme.order: the account's name");

  Records() {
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
};

const Records& records() {
  static const Records r;
  return r;
}

}  // namespace

Param textParam(std::string name, std::string title, bool required, std::string help) {
  return text(std::move(name), std::move(title), required, std::move(help));
}
Param flagParam(std::string name, std::string title, std::string help, std::optional<bool> def) {
  return flag(std::move(name), std::move(title), std::move(help), def);
}

const Param& dryRunRecord() { return records().dryRun; }
const Param& confirmRecord() { return records().confirm; }

const std::vector<std::string>& exportFormats() {
  static const std::vector<std::string> f{"pem", "der", "pkcs12", "pkcs7"};
  return f;
}

const ParamTable& certParams() {
  static const ParamTable t = [] {
    const Records& r = records();
    return ParamTable{
        {"cert.import", {r.nameNew, r.purpose, r.pemImport, r.der, r.pkcs12, r.pkcs7, r.keyPEM, r.password}},
        {"cert.export", {r.nameStore, r.formatExport, r.includeKey, r.password}},
        {"cert.delete", {r.nameStore, r.confirmName}},
        {"trust.add", {r.nameTrustNew, r.pemTrust}},
        {"trust.remove", {r.nameTrustAdded, r.confirmName}},
        {"cert.authority_ensure", {}},
        {"cert.master_intermediate", {r.csrPEM, r.master, r.dryRunMaster, r.confirmMaster}},
    };
  }();
  return t;
}

const ParamTable& distrustParams() {
  static const ParamTable t = [] {
    const Records& r = records();
    return ParamTable{
        {"cert.authority_bundle", {}},
        {"trust.distrust", {r.nameDistrust, r.fingerprintDistrust, r.pemDistrust, r.dryRun, r.confirm}},
        {"trust.undistrust", {r.fingerprintUndistrust, r.dryRun, r.confirm}},
    };
  }();
  return t;
}

const ParamTable& phase2Params() {
  static const ParamTable t = [] {
    const Records& r = records();
    return ParamTable{
        {"cert.crl", {}},
        {"cert.renew", {r.nameRenew, r.force, r.dryRun, r.confirm}},
        {"cert.authority_rollover", {r.dryRun, r.confirm}},
        {"cert.issue", {r.nameNew, r.purpose, r.namesIssue, r.dryRun, r.confirm}},
        {"cert.revoke", {r.nameRevoke, r.serial, r.reason, r.dryRun, r.confirm}},
        {"cert.trust_bundle", {r.formatDevice}},
        {"cert.root_export_offline", {r.passwordRoot, r.dryRun, r.confirm}},
    };
  }();
  return t;
}

const std::vector<std::string>& allPreflightActions() {
  static const std::vector<std::string> a{"cert.import",
                                          "cert.export",
                                          "cert.delete",
                                          "trust.add",
                                          "trust.remove",
                                          "cert.authority_ensure",
                                          "cert.master_intermediate",
                                          "cert.renew",
                                          "cert.authority_rollover",
                                          "cert.issue",
                                          "cert.revoke",
                                          "cert.root_export_offline",
                                          "trust.distrust",
                                          "trust.undistrust",
                                          "cert.authority_bundle",
                                          "acme.account_register",
                                          "acme.order"};
  return a;
}

std::vector<Param> optionalAll(const std::vector<Param>& in) {
  std::vector<Param> out = in;
  for (auto& p : out) p.Required = false;
  return out;
}

const std::vector<Param>& preflightParams() {
  static const std::vector<Param> ps = [] {
    const Records& r = records();
    std::vector<Param> out{Param{.Name = "action",
                                 .Title = "Tool",
                                 .Help = "the tool you are about to call",
                                 .Type = "string",
                                 .Required = true,
                                 .Enum = allPreflightActions()}};
    for (auto& p : optionalAll({r.nameNew,          r.purpose,      r.pemImport,    r.der,
                                r.pkcs12,           r.pkcs7,        r.keyPEM,       r.password,
                                r.formatExport,     r.includeKey,   r.confirmName,  r.csrPEM,
                                r.master,           r.dryRunMaster, r.serial,       r.reason,
                                r.namesIssue,       r.force,        r.formatDevice, r.fingerprintDistrust,
                                r.providerPreflight})) {
      out.push_back(std::move(p));
    }
    for (auto& p : optionalAll(acmePreflightRecords())) out.push_back(std::move(p));
    return out;
  }();
  return ps;
}

boost::json::object* schemaProperty(boost::json::object& schema, std::string_view name) {
  auto* props = schema.if_contains("properties");
  if (props == nullptr || !props->is_object()) return nullptr;
  auto* p = props->as_object().if_contains(name);
  if (p == nullptr || !p->is_object()) return nullptr;
  return &p->as_object();
}

void closeCertInput(boost::json::object& schema) {
  schema["additionalProperties"] = false;
  // confirm repeats an entry's name, so it has the name's bound.
  if (auto* p = schemaProperty(schema, "name")) (*p)["maxLength"] = certstore::kMaxName;
  if (auto* p = schemaProperty(schema, "password")) (*p)["maxLength"] = kMaxPasswordBytes;
  if (auto* p = schemaProperty(schema, "confirm")) (*p)["maxLength"] = certstore::kMaxName;
}

void boundMasterInput(boost::json::object& schema) {
  if (auto* p = schemaProperty(schema, "csr_pem")) (*p)["maxLength"] = kMaxCSRBytes;
  if (auto* p = schemaProperty(schema, "master")) {
    static const std::string pattern =
        fmt::format("^[A-Za-z0-9]([A-Za-z0-9-]{{0,{}}}[A-Za-z0-9])?$", pki::kMaxMasterName - 2);
    (*p)["minLength"] = 1;
    (*p)["maxLength"] = pki::kMaxMasterName;
    (*p)["pattern"] = pattern;
  }
}

void closeCertPreflightInput(boost::json::object& schema) {
  closeCertInput(schema);
  boundMasterInput(schema);
  // Both format records share the name: list every format either tool takes,
  // so a validating client can preflight cert.export too; the plan judges.
  if (auto* p = schemaProperty(schema, "format")) {
    (*p)["enum"] = boost::json::array{"pem", "der", "mobileconfig", "p7b", "pkcs12", "pkcs7"};
    (*p)["description"] =
        "cert.trust_bundle: the kind of device the root is for (pem, der, mobileconfig, p7b). cert.export: "
        "the "
        "file to produce (pem, der, pkcs12, pkcs7)";
    p->erase("x-enumDescriptions");
    p->erase("x-enumHelp");
  }
  if (auto* p = schemaProperty(schema, "confirm")) {
    (*p)["type"] = boost::json::array{"string", "boolean"};
    (*p)["description"] =
        "cert.delete and trust.remove: the name again. cert.master_intermediate: true to sign";
  }
}

const std::regex& hostNamePattern() {
  static const std::regex re(
      R"(^(\*\.)?([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)*[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$)");
  return re;
}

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
