// The agent's configuration file as start-up reads it: the agent's record
// with the lenient rules, the gaps filled, the range checks of the server's
// settings, and the acme object the ACME tools read from the same file.
#include <cstdint>
#include <string>

#include "acme/renewal/settings.h"
#include "config/config.h"
#include "config/ranges.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::WriteScratch("config.json", "");
  fuzz::WriteScratch("config.json", fuzz::Text(data, size));
  if (auto cfg = config::LoadAgent(path, "quorvane_host", false)) {
    (void)config::ClientCRLGrace(cfg->mcp);
    (void)config::SessionTTL(cfg->mcp);
    (void)config::KeepAlive(cfg->mcp);
  }
  (void)acmerenewal::loadACMESettings(path);
  return 0;
}
