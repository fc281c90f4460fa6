#include "host/packages/testing/host.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include <sys/stat.h>

#include "host/root/root.h"

namespace fakepkg {

namespace {

std::string built(Variant v) {
  switch (v) {
    case Variant::kWithoutRepoQuery:
      return FAKELIBPKG_WITHOUT_REPO_QUERY;
    case Variant::kWithoutQueryWhich:
      return FAKELIBPKG_WITHOUT_QUERY_WHICH;
    case Variant::kFull:
    default:
      return FAKELIBPKG_FULL;
  }
}

// A handle on the library when this process has it loaded, without loading it.
class Peek {
 public:
  // RTLD_NOLOAD still takes a reference when it finds the library. Without the dlclose below, the
  // library would stay loaded after the code under test let go of it, and Loaded would keep saying
  // true.
  explicit Peek(const std::string& path) : h_(::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {}
  ~Peek() {
    if (h_ != nullptr) ::dlclose(h_);
  }
  template <class Fn>
  Fn get(const char* name) const {
    return h_ == nullptr ? nullptr : reinterpret_cast<Fn>(::dlsym(h_, name));
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  void* h_;
};

}  // namespace

// Lists the nonzero counts, as in "1 databases open, 2 locks held"; an empty text means nothing
// was left over.
std::string Leftovers(const FakepkgCounters& c) {
  std::string out;
  auto add = [&out](int64_t n, const char* what) {
    if (n != 0) out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + what;
  };
  add(c.dbs_open, "databases open");
  add(c.locks_held, "locks held");
  add(c.iterators_open, "iterators not freed");
  add(c.packages_open, "package records not freed");
  add(c.overlaps, "overlapping calls");
  add(c.misuse, "calls misused");
  return out;
}

Host::Host(Variant v) {
  root_.Mkdir("usr/local/lib");
  auto path = hostroot::Path("/usr/local/lib/libpkg.so.4");
  if (!path) throw std::runtime_error(path.error().Text());
  library_ = *path;
  // A copy, not a link: each host root loads a library of its own, with
  // counters and a scenario of its own.
  std::filesystem::copy_file(built(v), library_);
  // An empty scenario means the defaults: pkg_init and pkgdb_access answer 0, and there are no
  // packages.
  Write("");
}

void Host::Write(const std::string& scenario) const {
  root_.Write("usr/local/lib/libpkg.so.4.scenario", scenario);
}

// Records libpkg.so.4 as a file of pkg, which the release check depends on. The text ends in a
// newline so that tests can append lines.
std::string Host::Baseline(const std::string& pkgVersion) const {
  return "package pkg " + pkgVersion +
         " ports-mgmt/pkg FreeBSD\nfile pkg /usr/local/lib/libpkg.so.4\ndbdir " + DbDir() + "\n";
}

void Host::WriteCatalogue(const std::string& repo, long sec, long nsec) const {
  std::string rel = "var/db/pkg/repos/" + repo + "/db";
  root_.Write(rel, "catalogue of " + repo);
  // Access time and modification time, both set so that a test decides the file's exact age.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  if (::utimensat(AT_FDCWD, root_.Sub(rel).c_str(), times, 0) != 0) {
    throw std::runtime_error(std::string("utimensat: ") + std::strerror(errno));
  }
}

FakepkgCounters Host::Counters() const {
  FakepkgCounters out{};
  Peek lib(library_);
  if (auto fn = lib.get<fakepkg_counters_fn>("fakepkg_counters")) fn(&out);
  return out;
}

std::string Host::LastMisuse() const {
  Peek lib(library_);
  auto fn = lib.get<fakepkg_last_misuse_fn>("fakepkg_last_misuse");
  // The text is copied into the result before lib lets go of the library that owns it.
  return fn != nullptr ? fn() : "";
}

bool Host::Loaded() const { return static_cast<bool>(Peek(library_)); }

// Gives nothing while no counters file exists. Names not in the map are skipped, and fields the
// file does not mention, such as init_calls, stay 0.
std::optional<FakepkgCounters> Host::CountersAtUnload() const {
  std::ifstream in(library_ + ".counters");
  if (!in) return std::nullopt;
  FakepkgCounters c{};
  const std::map<std::string, int64_t*> fields = {{"dbs_open", &c.dbs_open},
                                                  {"locks_held", &c.locks_held},
                                                  {"iterators_open", &c.iterators_open},
                                                  {"packages_open", &c.packages_open},
                                                  {"opens", &c.opens},
                                                  {"overlaps", &c.overlaps},
                                                  {"misuse", &c.misuse}};
  std::string name;
  int64_t value = 0;
  while (in >> name >> value) {
    if (auto it = fields.find(name); it != fields.end()) *it->second = value;
  }
  return c;
}

}  // namespace fakepkg
