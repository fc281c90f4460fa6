// The parameter records of the certificate and trust tools: the one source
// of each tool's input schema, its documentation and the names its decoding
// admits, so every limit a help text states is the constant the plan
// enforces. A tool's row names the records it takes.
#pragma once

#include <fmt/format.h>

#include "tools/certs/internal.h"

namespace tools::certs {

// Every record, completed, built once.
struct CertRecords {
  // Member initialisers run before the constructor's body, so each record already has its name and
  // help when the constructor adds the permitted values.
  Param nameStore = certcore::storeNameRecord();
  // For a name being created, hence the stated reserved prefix. Several records here render as
  // "name", so a tool's list should take just one of them.
  Param nameNew = certcore::textParam(
      "name", "Name", true,
      "a name for it: lower-case letters, digits, dot, underscore and hyphen; not starting "
      "quorvane-");
  // The permitted values are filled in by the constructor from pki::Purposes().
  Param purpose = certcore::textParam("purpose", "Purpose", true,
                                      "what this machine uses it for; its extended key usage must allow it");
  // Exactly one of the four certificate forms must be sent, which a required flag cannot express;
  // each is therefore optional and the rule stands in the help.
  Param pemImport = certcore::textParam(
      "pem", "PEM text", false,
      "the certificate, its intermediates and its private key, as PEM text; an encrypted key (ENCRYPTED "
      "PRIVATE KEY) is opened with password. Send exactly one of pem, der, pkcs12, pkcs7");
  // Carries no key, so it works together with key_pem, which is optional because the other forms
  // may bring their own.
  Param der = certcore::textParam(
      "der", "DER (base64)", false,
      "one DER certificate, base64-encoded. A DER file carries no key: send it with key_pem");
  Param pkcs12 = certcore::textParam(
      "pkcs12", "PKCS#12 / PFX (base64)", false,
      "a PKCS#12 (.p12, .pfx) file with the certificate, its chain and its key, base64-encoded; "
      "needs password");
  Param pkcs7 = certcore::textParam(
      "pkcs7", "PKCS#7 / P7B chain", false,
      "a .p7b certificate bundle: base64 of the DER file, or the PEM text (-----BEGIN PKCS7-----). "
      "It carries no key: send it with key_pem");
  Param keyPEM = certcore::textParam(
      "key_pem", "Private key (PEM)", false,
      "the private key for der or pkcs7, as PEM text; an encrypted one (ENCRYPTED PRIVATE KEY) is "
      "opened with password");
  // Optional because the need for it depends on the form sent or on includeKey. The limits are
  // formatted in from the constants and come out as "12 to 1024 characters", so a changed limit
  // changes the help as well.
  Param password = certcore::textParam(
      "password", "Password", false,
      fmt::format(
          "on import, the password of a PKCS#12 file or of an encrypted PKCS#8 key; on export with "
          "includeKey, and for cert.root_export_offline, the one that protects the PKCS#12 file ({} to {} "
          "characters; for the root's file it is kept nowhere, and without it the root key cannot be "
          "opened). Never written to any log",
          kMinPasswordChars, certcore::kMaxPasswordBytes));
  // Shares the name "format" with formatDevice but offers other values, which the constructor sets
  // from exportFormats().
  Param formatExport = certcore::textParam("format", "Format", true, "the file to produce");
  Param includeKey = certcore::flagParam(
      "includeKey", "Include the private key",
      "true to put the private key in the file (pkcs12 only, with a password). The key then "
      "exists off this machine; this is logged",
      false);
  // A string that must repeat the name, unlike confirmMaster, which is a flag under the same
  // argument name. The preflight schema widens the type to admit both.
  Param confirmName =
      certcore::textParam("confirm", "Type the name to confirm", true,
                          "the name again, exactly: what is removed is the one you named twice");
  Param nameTrustNew = certcore::textParam(
      "name", "Name", true,
      "a name for the authority in this machine's trust store: lower-case letters, digits, "
      "dot, underscore and hyphen");
  Param nameTrustAdded =
      certcore::textParam("name", "Name", true,
                          "the name it was added under, as trust.list gives it; only authorities added with "
                          "trust.add can be removed here");
  Param pemTrust = certcore::textParam(
      "pem", "Certificate (PEM)", true,
      "one certificate authority's certificate, or one self-signed certificate, as PEM text");
  // The byte limit in the help is the constant that boundMasterInput sets as maxLength, so text
  // and schema move together.
  Param csrPEM = certcore::textParam(
      "csr_pem", "Certificate request (PEM)", true,
      fmt::format("the fleet master's certificate request, PEM, its key ECDSA P-256 or P-384; at "
                  "most {} bytes. Only its key is used: the subject and names are set here",
                  kMaxCSRBytes));
  // Says in words what the pattern set by boundMasterInput checks; a change to one needs the other
  // changed too.
  Param master = certcore::textParam(
      "master", "Master name", true,
      "the fleet master's name, one host-name label: letters, digits and '-', not starting or "
      "ending with '-'");
  // Neither this nor confirmMaster can be marked required, since exactly one of them is to be
  // sent; sending both or neither is refused as dry-run-or-confirm.
  Param dryRunMaster = certcore::flagParam(
      "dry_run", "Dry run",
      "true to be told what would be issued, and change nothing. Send exactly one of dry_run "
      "and confirm");
  Param confirmMaster = certcore::flagParam(
      "confirm", "Sign it", "true to sign the intermediate. Send exactly one of dry_run and confirm");
  Param dryRun = certcore::dryRunRecord();
  Param confirm = certcore::confirmRecord();
  // Optional with a meaning of its own when empty: it then stands for every certificate the
  // authority keeps, not for a missing argument.
  Param nameRenew = certcore::textParam(
      "name", "Certificate", false,
      "one certificate the installation's authority keeps (quorvane-web, quorvane-agents, or one "
      "cert.issue made); empty for every one");
  // By this rule a 90-day certificate with 40 days left needs force, while one with 30 days left
  // does not.
  Param force = certcore::flagParam(
      "force", "Renew even if current",
      "true to renew the named certificate even when it has more than a third of its life left; "
      "needs name",
      false);
  // Forms a pair with serial: each is optional in the schema, and exactly one has to be given.
  Param nameRevoke = certcore::textParam(
      "name", "Certificate", false,
      "a certificate cert.issue made, by its name in the store. Send exactly one of name and "
      "serial");
  // Colons are accepted as part of the text, so they count towards the maximum length that
  // closeP2Input puts on this property.
  Param serial = certcore::textParam(
      "serial", "Serial number", false,
      "the serial number of a certificate this installation's authority issued, in hex; colons "
      "are allowed. Send exactly one of name and serial");
  Param reason = certcore::textParam("reason", "Reason", true, "why it is revoked, as RFC 5280 says it");
  // Written out as a Param because its type is an array. The bounds on the items and their number
  // are not part of the record; closeP2Input adds them to the schema.
  Param namesIssue = Param{
      .Name = "names",
      .Title = "Names",
      .Help = fmt::format("the DNS names and addresses it is for, 1 to {} of them", certcore::kMaxIssueNames),
      .Type = "array",
      .Required = true};
  Param formatDevice =
      certcore::textParam("format", "Device format", true, "the kind of device the root is for");
  // Unlike the shared password record, this one is required: the root's file is always encrypted,
  // and its password cannot be recovered later.
  Param passwordRoot = certcore::textParam(
      "password", "Password for the file", true,
      fmt::format("the password the PKCS#12 file is encrypted under, {} to {} characters. It is "
                  "not kept anywhere: without it the file, and so the root key, cannot be opened",
                  kMinPasswordChars, certcore::kMaxPasswordBytes));
  // One of three ways to point at an authority, together with the fingerprint and the PEM text.
  // All three are optional in the schema and exactly one is to be sent.
  Param nameDistrust = certcore::textParam(
      "name", "Added as", false,
      "an authority added with trust.add, by the name trust.list gives it; its added source "
      "goes too. Send exactly one of name, fingerprint and pem");
  Param fingerprintDistrust = certcore::textParam(
      "fingerprint", "SHA-256 fingerprint", false,
      "the SHA-256 of an authority this machine trusts -- base system, package or added -- as trust.list "
      "gives it; colons optional. Send exactly one of name, fingerprint and pem");
  // The one form that also works for an authority this machine does not hold, since the
  // certificate itself comes with the call.
  Param pemDistrust = certcore::textParam(
      "pem", "Certificate (PEM)", false,
      "one authority's certificate as PEM text, to distrust it whether or not it is trusted "
      "here now, so a package that ships it later does not make it trusted. Send exactly one "
      "of name, fingerprint and pem");
  // Required here, where distrusting leaves it optional, because it is the sole way to say which
  // authority is meant.
  Param fingerprintUndistrust = certcore::textParam(
      "fingerprint", "SHA-256 fingerprint", true,
      "the SHA-256 of an authority distrusted with trust.distrust, as trust.list gives it in untrusted; "
      "colons optional");
  // One record for two meanings: a provider's id or an account's name, depending on the action
  // being preflighted.
  Param providerPreflight =
      certcore::textParam("provider", "Provider or account", false,
                          "acme.account_register: the provider's id; acme.order: the account's name");

  // Adds the value lists and their help, which come from functions and tables in other headers and
  // have to match the spellings used there.
  CertRecords();
};

// The single shared instance; copy a record before changing it, as optionalAll does.
const CertRecords& certRecords();

}  // namespace tools::certs
