/*
 * Builds the rows of four tools: two over the artifact catalogue and two over the host facts
 * adapter. The artifact pair shares one handler, which decodes the optional name, checks or syncs
 * the catalogue and gathers warnings into the reply. The facts pair goes through a common wrapper
 * that refuses stray arguments and a missing adapter before the tool's own code runs. Errors from
 * the catalogue or the adapter are returned to the caller unchanged.
 */
#include "tools/observe/observe.h"

#include <functional>
#include <memory>

#include <boost/json/object.hpp>

#include "tools/core/args.h"
#include "tools/core/kept.h"

namespace tools::observe {

namespace {

// Name stays "" when the argument is not given, and the catalogue calls take that as every
// artifact.
struct nameArgs {
  std::string Name{};

  static constexpr auto json_fields() { return std::tuple{jsonio::F("name", &nameArgs::Name)}; }
};

const base::Error& noFacts() {
  static const base::Error err = base::Error::New("host facts are not available: no facts adapter was built");
  return err;
}

const Spec& infoSpec() {
  static const Spec s{
      .Name = "host.info",
      .Summary =
          "What this host is: host name and UUID, the running kernel's release and build, boot time and "
          "uptime, load averages, CPU count and model, physical memory, and the account this agent runs as. "
          "Read-only, from the kernel.",
      .When =
          "To identify a machine or check it before work -- which build it runs, whether it rebooted, how "
          "busy it is. Ask the whole fleet at once through the gateway.",
      .Related = {"host.storage"},
  };
  return s;
}

const Spec& storageSpec() {
  static const Spec s{
      .Name = "host.storage",
      .Summary =
          "Every mounted filesystem: mountpoint, type, what is mounted, total, free and available bytes, and "
          "whether it is read-only or local. Read-only, from the kernel's mount table.",
      .When =
          "Before writing anything large, or to find the filesystem that filled up. Available is what an "
          "ordinary writer can use; free includes the reserve. fresh says whether the figures were read for "
          "this answer or are the kernel's cached ones: always cached for non-local filesystems; for a local "
          "one that could not be read afresh, refresh_error says why.",
      .Related = {"host.info"},
  };
  return s;
}

constexpr std::string_view kArtifactsDescription =
    "What this host keeps a copy of, and whether each copy still matches its source.\n\n"
    "Read-only. Returns, per artifact, the local digest, the source digest and whether they agree. START "
    "HERE "
    "before host.artifact_sync.\n"
    "Optional name; omit to check everything.";

constexpr std::string_view kArtifactSyncDescription =
    "Make this host's copy match its source, by fetching it.\n\n"
    "The direction is the point: the host pulls from the authoritative copy rather than having one pushed at "
    "it. "
    "Copying a file out to each machine by hand is how a fleet comes to hold several versions of one script "
    "-- "
    "each host corrected at a different moment from a different copy. One call, answered the same way by "
    "every "
    "machine, replaces that.\n\n"
    "Writes only the paths in this host's catalogue, never an arbitrary one. Reports the digest before and "
    "after, "
    "and whether the file actually changed.\n"
    "Optional name; omit to sync everything.";

// The facts tools take no arguments and answer from the facts adapter.
mcp::ToolHandler factsTool(const Deps& d, std::function<base::Result<mcp::Reply>(const Deps&)> answer) {
  // The handler holds its own copy of d, so it does not depend on the caller's Deps after Rows
  // returns. Arguments are decoded first, so a stray one is refused even where no adapter was
  // built, and answer can use d.facts without testing it.
  return [d, answer](std::string_view args) -> base::Result<mcp::Reply> {
    NoArgs none;
    if (auto err = decodeArgs(args, none)) return err;
    if (!d.facts) return noFacts();
    return answer(d);
  };
}

// Written by hand and not derived from nameArgs, so an argument added to one must be added to the
// other.
boost::json::object artifactSchema() {
  boost::json::object props;
  props["name"] = boost::json::object{
      {"type", "string"}, {"description", "which artifact, from host.artifacts. Omit for all of them."}};
  return ObjectSchema(std::move(props), {});
}

}  // namespace

base::Result<std::string> artifactName(std::string_view args) {
  nameArgs a;
  if (auto err = decodeArgs(args, a)) return err;
  return a.Name;
}

// The usual table, over the built-in catalogue.
std::vector<Row> Rows(const Deps& d) { return Rows(d, artifact::Builtin()); }

std::vector<Row> Rows(const Deps& d, artifact::Catalogue catalogue) {
  // Both artifact handlers share this one catalogue and keep it alive after Rows returns. It is
  // const, so calls cannot change it.
  auto cat = std::make_shared<const artifact::Catalogue>(std::move(catalogue));
  // Makes the handler for either tool: false gives the one that compares digests, true the one
  // that fetches. All else is the same, so both replies have one shape.
  auto artifacts = [d, cat](bool sync) {
    return [d, cat, sync](std::string_view args) -> base::Result<mcp::Reply> {
      auto name = artifactName(args);
      if (!name) return name.error();
      auto results = sync ? cat->Sync(*name) : cat->Check(*name);
      if (!results) return results.error();
      ArtifactsReply reply{identityOf(d), stampOf(d), std::move(*results)};
      // Walks reply.Artifacts because results has been moved from by now. A warning keeps its ID
      // and gets the artifact's name in front: for an artifact called a, the message "flush
      // failed" becomes "a: flush failed".
      for (const auto& r : reply.Artifacts) {
        for (auto& w : WarningsOf(r.Made)) reply.Warnings.push_back({w.ID, r.Name + ": " + w.Message});
      }
      return mcp::Reply(std::move(reply));
    };
  };
  return {
      Literal("host.artifacts", std::string(kArtifactsDescription), artifactSchema(), artifacts(false)),
      Literal("host.artifact_sync", std::string(kArtifactSyncDescription), artifactSchema(), artifacts(true)),
      Typed<InfoReply>(infoSpec(),
                       factsTool(d,
                                 [kept = std::make_shared<KeptReply<InfoReply>>()](
                                     const Deps& d) -> base::Result<mcp::Reply> {
                                   // Read from the kernel at every call; only the encoding
                                   // is kept, for the calls within a second that read the
                                   // same.
                                   auto info = d.facts->Info();
                                   // Returns before kept is touched, so a failed read is not
                                   // stored and the next call asks the adapter again.
                                   if (!info) return info.error();
                                   // kept is a shared pointer, so copies of the handler use the
                                   // same stored encoding. The agent is part of the reply given to
                                   // it, so a changed identity makes a different reply.
                                   return kept->Same(InfoReply{reporterOf(d), std::move(*info)});
                                 })),
      Typed<StorageReply>(
          storageSpec(),
          factsTool(d,
                    [](const Deps& d) -> base::Result<mcp::Reply> {
                      // Encoded afresh at each call, unlike host.info: nothing is kept between
                      // calls here.
                      auto fs = d.facts->Filesystems();
                      if (!fs) return fs.error();
                      return mcp::Reply(StorageReply{reporterOf(d), std::move(*fs)});
                    })),
  };
}

agent::ResourceReport artifactResources() {
  auto names = artifact::Names();
  agent::ResourceReport r;
  // The count has to be read before the next line moves names away.
  r.Counts["artifact"] = static_cast<int64_t>(names.size());
  r.Samples["artifact"] = std::move(names);
  return r;
}

}  // namespace tools::observe
