/*
 * Serves two read-only tools that answer from the local package database. Rows pairs a Spec, the
 * text and schema a caller sees, with a handler that works on its own copy of Deps. A handler
 * decodes the arguments first, then checks that its adapter is there, then asks it and wraps the
 * answer with the reporter's identity. Bad arguments are therefore refused without touching the
 * package library, and an adapter's error is passed on unchanged.
 */
#include "tools/packages/packages.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "tools/core/args.h"

namespace tools::packages {

namespace {

// Paths starts empty, so null or an object without paths decodes without error and is then refused
// by pkgowner::Validate with a message about paths.
struct ownerArgs {
  std::vector<std::string> Paths{};

  static constexpr auto json_fields() { return std::tuple{jsonio::F("paths", &ownerArgs::Paths)}; }
};

// Used when a source reports that nothing was compared but gives no reason, so that compared=false
// does not reach the caller unexplained.
constexpr std::string_view kNoCatalogueCompared =
    "no catalogue was compared; fetch the catalogues with pkg update on the host";

const Spec& packagesSpec() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const Spec s{
      .Name = "host.packages",
      .Summary =
          "Every installed package -- name, version, origin and the repository it was installed from -- and "
          "how each stands against the repository catalogues this host already holds: current, update (a "
          "catalogue has a newer version, given as remoteVersion; of the catalogues that were read, the "
          "first in pkg's repository order that lists the name answers, as for pkg version -R), ahead (the "
          "installed version is newer than the catalogue's; not an update), orphaned (no catalogue that was "
          "read has it) or unknown (not judged: no catalogue was read; or the package's own repository's "
          "catalogue was not; or its repository is not recorded or no longer configured and some catalogue "
          "was not read -- catalogues[].problem says why). Read-only, from the package database and the "
          "catalogues on disk.",
      .When =
          "To see what a host runs and what is out of date. It never fetches a catalogue: unlike pkg version "
          "-R, which by default refreshes the catalogues from the network first, it compares against the "
          "copies already on disk, and says when each was published (catalogues[].modified) so the caller "
          "can judge how current the comparison is. compared=false means no catalogue was read, and problem "
          "says why.",
      .Related = {"host.package_owner"},
  };
  return s;
}

// The paths property says what one element is and how many a call takes;
// the schema stays open, as the decoder alone decides what else is refused.
void boundPaths(boost::json::object& schema) {
  // if_contains gives null for a missing key. A schema without the expected shape is left as it
  // is, with no error.
  auto* props = schema.if_contains("properties");
  if (props == nullptr || !props->is_object()) return;
  auto* paths = props->as_object().if_contains("paths");
  if (paths == nullptr || !paths->is_object()) return;
  auto& p = paths->as_object();
  p["items"] = boost::json::object{{"type", "string"}};
  // Required only makes the key present. These bounds tell the caller in advance what the handler
  // enforces: an empty list is refused, and so is one longer than kMaxPaths.
  p["minItems"] = 1;
  p["maxItems"] = pkgowner::kMaxPaths;
}

const Spec& ownerSpec() {
  // The limit in the help text comes from kMaxPaths, as do the schema's maxItems and the size
  // error in ownerPaths, so changing the constant changes all three together.
  static const Spec s{
      .Name = "host.package_owner",
      .Summary =
          "Which installed package each file belongs to, from the local package database: name, version and "
          "origin, or owned=false for a path no package records. Only the database is consulted, never the "
          "files, so owned=false does not say whether the path exists. Read-only.",
      .When =
          "To prove a host runs packaged software rather than a hand-placed copy -- after a deploy, or when "
          "one machine behaves differently from its peers.",
      .HowToFill = fmt::format(
          "paths: absolute, clean file paths, exactly as installed (no patterns, no .., symbolic links not "
          "followed). At most {}.",
          pkgowner::kMaxPaths),
      .Params = {{.Name = "paths",
                  .Title = "Files",
                  .Help = "absolute paths of installed files, e.g. /usr/local/sbin/quorvane-host",
                  .Type = "array",
                  .Required = true}},
      .Examples = {{.Title = "Is the host agent packaged?",
                    .Args =
                        boost::json::object{{"paths", boost::json::array{"/usr/local/sbin/quorvane-host"}}}}},
      .AdjustSchema = boundPaths,
  };
  return s;
}

}  // namespace

base::Result<std::vector<std::string>> ownerPaths(std::string_view args) {
  // Counts the raw bytes, padding included. The limit itself is allowed: with a limit of 393536
  // bytes, a text of that length is decoded and one of 393537 is refused.
  if (args.size() > pkgowner::kMaxArgumentBytes) {
    return base::Error::New(
        fmt::format("arguments: {} bytes is more than {} paths can need; ask about fewer files at a time",
                    args.size(), pkgowner::kMaxPaths));
  }
  ownerArgs a;
  if (auto err = decodeArgs(args, a)) return err;
  if (auto err = pkgowner::Validate(a.Paths)) return err;
  // A member of a local is not moved by a plain return, so without std::move the list would be
  // copied.
  return std::move(a.Paths);
}

// The handlers capture d by value, since they run long after this function has returned and the
// caller's Deps may be gone.
std::vector<Row> Rows(const Deps& d) {
  return {
      Typed<PackagesReply>(packagesSpec(),
                           [d](std::string_view args) -> base::Result<mcp::Reply> {
                             NoArgs none;
                             // NoArgs has no members to fill, so this step is there to refuse
                             // unknown ones such as verbose.
                             if (auto err = decodeArgs(args, none)) return err;
                             // Must come before the call below, which uses the pointer.
                             if (!d.packages) return availableOf(d.packages, pkginventory::ErrUnavailable);
                             auto inv = d.packages->Installed();
                             if (!inv) return inv.error();
                             // The values are matched to PackagesReply by position, so their order
                             // must follow the order in which its members are declared.
                             PackagesReply r{reporterOf(d), std::move(inv->Packages),
                                             std::move(inv->Catalogues), inv->Compared,
                                             std::move(inv->Problem)};
                             // Tests r.Problem because the text has already been moved out of inv.
                             // A reason given by the source is kept.
                             if (!r.Compared && r.Problem.empty()) r.Problem = kNoCatalogueCompared;
                             return mcp::Reply(std::move(r));
                           }),
      Typed<OwnersReply>(ownerSpec(),
                         [d](std::string_view args) -> base::Result<mcp::Reply> {
                           // Comes before the adapter check, so a caller with bad paths learns
                           // about the paths even on a host without the package library.
                           auto paths = ownerPaths(args);
                           if (!paths) return paths.error();
                           if (!d.owners) return availableOf(d.owners, pkgowner::ErrUnavailable);
                           auto owners = d.owners->Owners(*paths);
                           if (!owners) return owners.error();
                           return mcp::Reply(OwnersReply{reporterOf(d), std::move(*owners)});
                         }),
  };
}

}  // namespace tools::packages
