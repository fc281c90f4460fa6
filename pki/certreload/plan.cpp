/*
 * Works out which services must load a renewed certificate. Plan asks usage which configurations
 * name each entry's directory, and ServiceOf derives a service and its way of reloading from each
 * path. Paths of the same service are gathered into one target, and unrecognised paths are
 * returned beside the targets.
 */
#include <algorithm>
#include <regex>

#include "pki/certreload/certreload.h"

namespace certreload {

std::tuple<std::string, std::string, bool> ServiceOf(std::string_view configPath) {
  if (configPath.find("/nginx/") != std::string_view::npos)
    return {"nginx", std::string(kConfigtestReload), true};
  // The name cannot contain a slash and the path must end at config.json, so a copy such as
  // config.json.bak does not count.
  static const std::regex agent(R"(/quorvane/([a-z0-9][a-z0-9_-]*)/config\.json$)");
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(configPath.begin(), configPath.end(), m, agent)) {
    std::string name = m[1].str();
    // The directory fleet-relay thus gives the service quorvane_fleet_relay.
    std::replace(name.begin(), name.end(), '-', '_');
    return {"quorvane_" + name, std::string(kRestart), true};
  }
  return {"", "", false};
}

base::Result<std::pair<std::vector<Target>, std::vector<std::string>>> Plan(
    const std::map<std::string, std::string>& entries, const certstore::Usage& usage) {
  std::vector<Target> targets;
  std::vector<std::string> unknown;
  // A std::map walks its names in sorted order already.
  for (const auto& [name, dir] : entries) {
    auto configs = usage.UsedBy(dir);
    if (!configs.ok()) {
      return base::Fail("where {} is used could not be read: {}", name, base::Cause(configs.error()));
    }
    for (const auto& path : *configs) {
      auto [service, how, known] = ServiceOf(path);
      if (!known) {
        unknown.push_back(path);
        continue;
      }
      auto t =
          std::find_if(targets.begin(), targets.end(), [&service = service](const Target& x) { return x.Service == service; });
      if (t == targets.end()) {
        targets.push_back(Target{service, {}, how, {}});
        // push_back may move the vector's storage, so the iterator is taken anew.
        t = targets.end() - 1;
      }
      if (std::find(t->Entries.begin(), t->Entries.end(), name) == t->Entries.end())
        t->Entries.push_back(name);
      t->Configs.push_back(path);
    }
  }
  std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
    // Targets that reload after a configuration test come first, and names decide within each
    // group.
    const bool ar = a.How == kConfigtestReload, br = b.How == kConfigtestReload;
    if (ar != br) return ar;
    return a.Service < b.Service;
  });
  return std::pair{std::move(targets), std::move(unknown)};
}

}  // namespace certreload
