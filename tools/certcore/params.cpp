// The parameter records and schema hooks the certificate and ACME tools
// share.
#include "tools/certcore/params.h"

#include <utility>

#include "pki/certstore/store.h"

namespace tools::certcore {

namespace {

// The shared records, completed, built once.
struct records {
  // No default is passed for either flag, so their records state none.
  Param dryRun =
      flagParam("dry_run", "Dry run",
                "true to be told what would be done, and change nothing. Send exactly one of dry_run and "
                "confirm");
  Param confirm =
      flagParam("confirm", "Confirm the change", "true to do it. Send exactly one of dry_run and confirm");
  Param nameStore = textParam("name", "Name", true,
                              "the certificate's name in this machine's store, as cert.list gives it");
};

// The static is built on the first call, which C++ makes thread-safe, and lives until the program
// exits, so the references handed out by the record functions stay valid.
const records& shared() {
  static const records r;
  return r;
}

}  // namespace

Param textParam(std::string name, std::string title, bool required, std::string help) {
  return Param{.Name = std::move(name),
               .Title = std::move(title),
               .Help = std::move(help),
               .Type = "string",
               .Required = required};
}

Param flagParam(std::string name, std::string title, std::string help, std::optional<bool> def) {
  Param p{.Name = std::move(name), .Title = std::move(title), .Help = std::move(help), .Type = "boolean"};
  // An engaged optional holding false still sets a default; only an absent one leaves it unset.
  if (def) p.Default = boost::json::value(*def);
  return p;
}

// The pointer leads into schema itself, so writing through it edits the schema. Use it at once, as
// adding or removing properties can invalidate it.
boost::json::object* schemaProperty(boost::json::object& schema, std::string_view name) {
  auto* props = schema.if_contains("properties");
  if (props == nullptr || !props->is_object()) return nullptr;
  auto* p = props->as_object().if_contains(name);
  if (p == nullptr || !p->is_object()) return nullptr;
  return &p->as_object();
}

const Param& dryRunRecord() { return shared().dryRun; }
const Param& confirmRecord() { return shared().confirm; }
const Param& storeNameRecord() { return shared().nameStore; }

// Properties the schema lacks are skipped, so one hook can serve tools with different parameters.
void closeCertInput(boost::json::object& schema) {
  schema["additionalProperties"] = false;
  // confirm repeats an entry's name, so it has the name's bound.
  if (auto* p = schemaProperty(schema, "name")) (*p)["maxLength"] = certstore::kMaxName;
  // JSON Schema counts maxLength in characters and this limit is in bytes, so a password with
  // multi-byte characters can pass the schema and still exceed the limit.
  if (auto* p = schemaProperty(schema, "password")) (*p)["maxLength"] = kMaxPasswordBytes;
  if (auto* p = schemaProperty(schema, "confirm")) (*p)["maxLength"] = certstore::kMaxName;
}

// Builds on closeCertInput, so unknown names are refused here too, and the bounds for names and
// serial are added only where those properties exist.
void closeP2Input(boost::json::object& schema) {
  closeCertInput(schema);
  if (auto* p = schemaProperty(schema, "names")) {
    (*p)["items"] = boost::json::object{{"type", "string"}, {"maxLength", 253}};
    (*p)["minItems"] = 1;
    (*p)["maxItems"] = kMaxIssueNames;
  }
  if (auto* p = schemaProperty(schema, "serial")) (*p)["maxLength"] = 128;
}

}  // namespace tools::certcore
