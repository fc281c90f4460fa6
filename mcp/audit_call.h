// What one tools/call puts into the audit trail: who called, which tool, the
// outcome, a keyed digest of the arguments and, only for the tools the
// configuration names (mcp.auditArgumentsFor), the arguments themselves with
// secrets masked. The dispatcher builds the entry with AuditEntryFor and
// writes it with audit::Sink::Write (or does both with RecordCall).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "audit/audit.h"
#include "mcp/context.h"

namespace mcp {

// Arguments above this size are not recorded even for an opted-in tool.
inline constexpr size_t kMaxAuditedArgs = 65536;
// Key lists keep this many names, each cut to kMaxAuditedKeyBytes.
inline constexpr size_t kMaxAuditedKeys = 64;
inline constexpr size_t kMaxAuditedKeyBytes = 128;
// A tool's name is cut like a key in its entry; a reason written in full (for
// an opted-in tool) is cut at kMaxAuditedReasonBytes. Together with the
// bounds above they keep every call's line under the trail's line limit.
inline constexpr size_t kMaxAuditedNameBytes = kMaxAuditedKeyBytes;
inline constexpr size_t kMaxAuditedReasonBytes = 4096;

// Characters of a tool's name and of a reason shown in a log line.
inline constexpr size_t kLoggedNameChars = 80;
inline constexpr size_t kLoggedReasonChars = 1024;

// The reason written for a refused or failed call of a tool whose arguments
// are not recorded (its own reason may quote them).
inline constexpr std::string_view kWhySeeLog = "failed; see the service log for the reason";

// The mask written in place of a secret.
inline constexpr std::string_view kRedacted = "[redacted]";

// The entry of one tools/call. ctx carries the caller records, peer is the
// request's verified client certificate (or null), listenAddr the server's
// configured listen address, name the tool's name as requested, rawArgs the
// call's `arguments` exactly as received ("" when absent), reason the text
// of a failure or denial ("" on success).
audit::Entry AuditEntryFor(const Context& ctx, const Peer* peer, const std::string& listenAddr,
                           const std::vector<std::string>& auditArgumentsFor, const audit::Sink& sink,
                           std::string_view name, std::string_view rawArgs, const audit::Result& result,
                           std::string_view reason);

// Records one call: a failed or denied call gets a log line with the tool's
// name and the reason (both quoted), whether or not the trail is on; with a
// sink, AuditEntryFor and Sink::Write. A failed write is logged
// ("mcp: AUDIT WRITE FAILED for <quoted tool>: <error>") and never changes
// the call's outcome.
//
// NoteCall is RecordCall without the write: it logs, and gives the entry to
// write (none without a sink); LogAuditFailure logs a write that failed.
std::optional<audit::Entry> NoteCall(const audit::Sink* sink, const Context& ctx, const Peer* peer,
                                     const std::string& listenAddr,
                                     const std::vector<std::string>& auditArgumentsFor, std::string_view name,
                                     std::string_view rawArgs, const audit::Result& result,
                                     std::string_view reason);
void LogAuditFailure(std::string_view name, const base::Error& err);
void RecordCall(audit::Sink* sink, const Context& ctx, const Peer* peer, const std::string& listenAddr,
                const std::vector<std::string>& auditArgumentsFor, std::string_view name,
                std::string_view rawArgs, const audit::Result& result, std::string_view reason);

// Who called: the admitted agent, else the client certificate, else the
// bearer token's id or fingerprint, else "unidentified".
audit::Actor actorOfCtx(const Context& ctx, const Peer* peer, const Caller* caller);

// The `after` member: empty (no member) when the call carried no arguments.
audit::Object argSummary(const audit::Sink& sink, std::string_view name, std::string_view rawArgs,
                         const std::vector<std::string>& optIn);

// Whether name is one of optIn, exactly.
bool optedIn(std::string_view name, const std::vector<std::string>& optIn);

// Whether a member name marks a secret: lower-cased and without "-" it
// contains password, passwd, secret, token, credential, passphrase,
// privatekey, private_key, apikey or api_key; or it names a member that
// carries key material (pem, key_pem, pkcs12, eab_hmac).
bool isSensitive(std::string_view name);

// Whether a text holds the opening line of an armoured private key of any
// kind: dashes, BEGIN and, on the same line, PRIVATE KEY (PEM, OpenPGP's
// PRIVATE KEY BLOCK, SSH's four-dash form), in any letter case.
bool holdsPrivateKey(std::string_view text);

// The value with every sensitive member's whole value, every text that
// holds a private key, and every array one of whose elements does (a key
// sent line by line), replaced by "[redacted]".
boost::json::value redact(const boost::json::value& v);

}  // namespace mcp
