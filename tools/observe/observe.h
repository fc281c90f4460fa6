// The read-only observation tools over the host facts adapter (host.info,
// host.storage) and the named artifacts (host.artifacts,
// host.artifact_sync).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/hoststamp.h"
#include "agent/identity.h"
#include "host/artifact/artifact.h"
#include "host/facts/facts.h"
#include "internal/base/error.h"
#include "internal/jsonio/describe.h"
#include "tools/core/deps.h"
#include "tools/core/reply.h"
#include "tools/core/typed.h"

namespace tools::observe {

// What the observe tools read: the host facts adapter, over the agent hooks.
struct Deps : tools::deps {
  std::shared_ptr<hostfacts::Source> facts;
};

struct InfoReply {
  Reporter Agent{};
  hostfacts::Info Info{};

  bool operator==(const InfoReply&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("agent", &InfoReply::Agent), F("info", &InfoReply::Info)};
  }
};

struct StorageReply {
  Reporter Agent{};
  std::vector<hostfacts::Filesystem> Filesystems{};  // [] when there are none

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("agent", &StorageReply::Agent), F("filesystems", &StorageReply::Filesystems)};
  }
};

// The artifact tools answer with the full identity and the host stamp, not
// the short Reporter of the other tools.
struct ArtifactsReply {
  agent::Identity Agent{};
  domain::HostStamp Host{};
  std::vector<artifact::Result> Artifacts{};  // in catalogue order; [] when none
  // What failed around a copy that was written (its directory's flush:
  // "unflushed"), each message led by the artifact's name; left out when
  // nothing did.
  std::vector<Finding> Warnings{};

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("agent", &ArtifactsReply::Agent), F("host", &ArtifactsReply::Host),
                      F("artifacts", &ArtifactsReply::Artifacts),
                      F("warnings", &ArtifactsReply::Warnings, jsonio::kSkipEmpty)};
  }
};

// The group's table: host.artifacts and host.artifact_sync over the built-in
// catalogue (described by hand), then host.info and host.storage.
std::vector<Row> Rows(const Deps& d);
// The same with the artifact tools over another catalogue (tests point one
// at their own source).
std::vector<Row> Rows(const Deps& d, artifact::Catalogue catalogue);

// The one argument of the artifact tools: "" (every artifact) when the
// arguments are absent, empty or null.
base::Result<std::string> artifactName(std::string_view args);

// The artifact table for the resource reporter: counts {"artifact": rows},
// samples {"artifact": names in table order}, no report time.
agent::ResourceReport artifactResources();

}  // namespace tools::observe
