// Writes the seeds that only the program's own writers can make (an audit
// trail whose last line carries its true hash, a usage history with its
// checksum, FreeBSD kernel records in their layouts) into the corpus
// folders under the given directory. Run by hand after a format changes:
//   build-fuzz/fuzz/fuzz_make_seeds fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "audit/audit.h"
#include "host/usage/frame.h"
#include "host/usage/records.h"
#include "host/usage/store.h"
#include "internal/fsutil/files.h"

namespace {

std::string root;

void put(const std::string& target, const std::string& name, std::string_view bytes) {
  std::filesystem::create_directories(root + "/" + target);
  std::ofstream(root + "/" + target + "/" + name, std::ios::binary) << bytes;
}

void auditSeeds() {
  std::string dir = std::filesystem::temp_directory_path() / "qv-fuzz-seeds-audit";
  std::filesystem::remove_all(dir);
  std::string path = dir + "/audit.log";
  auto sink = audit::Open(path);
  if (!sink) {
    std::fprintf(stderr, "audit: %s\n", sink.error().Text().c_str());
    std::exit(1);
  }
  for (int i = 0; i < 2; ++i) {
    auto e = audit::New("tool.call", {"tool", "host.info"}, std::string(audit::kSuccess));
    if (auto err = (*sink)->Write(std::move(e))) std::exit(1);
  }
  (void)(*sink)->Close();
  auto bytes = fsutil::ReadFile(path);
  if (!bytes) std::exit(1);
  put("audit_last_line", "trail", *bytes);
  std::filesystem::remove_all(dir);
}

// The byte that picks the decoder of the usage_kernel target.
std::string sel(int decoder) { return std::string(1, static_cast<char>(decoder)); }

void usageSeeds() {
  using namespace usage;
  put("usage_kernel", "cp_time", sel(0) + records::cpTime({10, 0, 20, 3, 400}));
  put("usage_kernel", "loadavg", sel(1) + records::loadavg({1024, 2048, 512}, 2048));
  put("usage_kernel", "swap", sel(2) + records::swapDevice(4096, 100));
  put("usage_kernel", "number", sel(3) + records::number64(123456789));
  std::string ifs;
  records::appendIfInfo(ifs, {.name = "em0", .index = 1, .counters = {1, 2, 3, 4, 5, 6, 7, 8}});
  records::appendIfInfo(ifs, {.name = "bridge0", .type = 209, .index = 2});
  put("usage_kernel", "iflist", sel(4) + ifs);
  std::string devs;
  records::devstatHeader(devs, 5);
  records::appendDevstat(devs, {.name = "ada", .unit = 0, .counters = {4096, 8192, 1, 2}});
  records::appendDevstat(devs, {.name = "nvd", .unit = 1});
  put("usage_kernel", "devstat", sel(5) + devs);
  std::string members(80 * 2, '\0');
  members.replace(0, 3, "em0");
  members.replace(80, 4, "igb1");
  put("usage_kernel", "members", sel(6) + members);

  Store s;
  Frame f;
  for (int i = 0; i < 3; ++i) {
    f.Reset(1767225600000 + i * 10000);
    for (auto& v : f.Host) v = i;
    f.row(kindInterface, "").vals.fill(1);
    f.row(kindInterface, "em0").vals.fill(2);
    f.row(kindDevice, "ada0").vals.fill(3);
    s.Add(f);
  }
  std::string hist;
  s.Encode(hist);
  put("usage_history", "three-frames", hist);
  std::string empty;
  Store().Encode(empty);
  put("usage_history", "empty", empty);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
    return 2;
  }
  root = argv[1];
  auditSeeds();
  usageSeeds();
  return 0;
}
