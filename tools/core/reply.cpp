#include "tools/core/reply.h"

namespace tools {

Reporter reporterOf(const agent::Identity& id) {
  return Reporter{id.AgentID, id.SystemID, id.Hostname, id.Version};
}

std::string Stamp(base::Time t) { return base::ReplyTimeSeconds(t); }

}  // namespace tools
