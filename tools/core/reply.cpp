/*
 * Converts an identity, a time and a call's warnings into reply form; Reporter is filled by
 * position, so its member order matters.
 */
#include "tools/core/reply.h"

namespace tools {

Reporter reporterOf(const agent::Identity& id) {
  return Reporter{id.AgentID, id.SystemID, id.Hostname, id.Version};
}

std::string Stamp(base::Time t) { return base::ReplyTimeSeconds(t); }

std::vector<Finding> WarningsOf(const base::Made& made) {
  std::vector<Finding> out;
  out.reserve(made.Warnings.size());
  for (const auto& w : made.Warnings) out.push_back(pki::Warned(w.ID, w.Text()));
  return out;
}

}  // namespace tools
