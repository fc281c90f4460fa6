// A stand-in for the system package library, for the package tests and the
// development root: it exports the functions the loaders resolve, with the
// same shapes, and answers from a scenario file written beside it (the
// library's own path with ".scenario" appended). One line per fact, blank
// lines and # comments ignored, "-" for an absent value:
//
//   init-status N                 pkg_init's answer (default 0)
//   local-access N                pkgdb_access's answer for the local database
//   dbdir PATH | dbdir-empty      PKG_DBDIR (no line: the library has none)
//   fail open|attach|lock|which|which-next|query
//   list-break N                  the local walk fails after N packages
//   package NAME VERSION ORIGIN REPOSITORY
//   file NAME PATH                NAME owns PATH
//   annotation NAME KEY VALUE
//   repo NAME enabled|disabled ACCESS
//   entry REPO NAME VERSION       one catalogue entry
//   repo-fail REPO query|break N|touch
//                                 the catalogue cannot be queried, breaks after N
//                                 entries, or has its file's time moved on a
//                                 second when it is queried (as if replaced)
//
// The scenario is read again whenever nothing of the library is in use, so a
// test may change it between two calls of the code under test. Every value
// the callers pass is checked; one the real library would not expect counts
// as misuse and fails the call.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <sys/stat.h>

#include "host/packages/libpkg_abi.h"
#include "host/packages/standin/counters.h"

using namespace libpkgabi;

namespace {

using Text = std::optional<std::string>;

struct FakePackage {
  std::string name{};
  Text version{}, origin{};
  std::vector<std::pair<std::string, Text>> annotations{};
  std::set<std::string> files{};
};

struct FakeRepo {
  std::string name;
  bool enabled = true;
  int access = 0;
  bool query_fails = false;
  bool touch = false;
  int break_after = -1;
  std::vector<FakePackage> entries;
};

struct Scenario {
  std::string source;
  int init_status = 0;
  int local_access = 0;
  Text dbdir;
  std::set<std::string> fail;
  int list_break = -1;
  std::vector<FakePackage> packages;
  std::vector<FakeRepo> repos;
};

Text token(const std::string& t) { return t == "-" ? Text() : Text(t); }

Scenario parse(const std::string& text) {
  Scenario s;
  s.source = text;
  std::istringstream lines(text);
  std::string line;
  auto findPkg = [&](const std::string& name) -> FakePackage* {
    for (auto& p : s.packages) {
      if (p.name == name) return &p;
    }
    return nullptr;
  };
  auto findRepo = [&](const std::string& name) -> FakeRepo* {
    for (auto& r : s.repos) {
      if (r.name == name) return &r;
    }
    return nullptr;
  };
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string kind;
    if (!(in >> kind) || kind[0] == '#') continue;
    std::string a, b, c, d;
    if (kind == "init-status") {
      in >> s.init_status;
    } else if (kind == "local-access") {
      in >> s.local_access;
    } else if (kind == "dbdir") {
      in >> a;
      s.dbdir = a;
    } else if (kind == "dbdir-empty") {
      s.dbdir = "";
    } else if (kind == "fail") {
      in >> a;
      s.fail.insert(a);
    } else if (kind == "list-break") {
      in >> s.list_break;
    } else if (kind == "package") {
      in >> a >> b >> c >> d;
      FakePackage p{.name = a, .version = token(b), .origin = token(c)};
      if (token(d)) p.annotations.emplace_back("repository", d);
      s.packages.push_back(std::move(p));
    } else if (kind == "file") {
      in >> a >> b;
      if (FakePackage* p = findPkg(a)) p->files.insert(b);
    } else if (kind == "annotation") {
      in >> a >> b >> c;
      if (FakePackage* p = findPkg(a)) p->annotations.emplace_back(b, token(c));
    } else if (kind == "repo") {
      FakeRepo r;
      in >> r.name >> a >> r.access;
      r.enabled = a == "enabled";
      s.repos.push_back(std::move(r));
    } else if (kind == "entry") {
      in >> a >> b >> c;
      if (FakeRepo* r = findRepo(a)) r->entries.push_back(FakePackage{.name = b, .version = token(c)});
    } else if (kind == "repo-fail") {
      in >> a >> b;
      if (FakeRepo* r = findRepo(a)) {
        if (b == "query") r->query_fails = true;
        if (b == "touch") r->touch = true;
        if (b == "break") in >> r->break_after;
      }
    }
  }
  return s;
}

// Everything the library hands out points into a scenario, so a scenario is
// kept until the library is unloaded.
std::list<Scenario> scenarios;
std::mutex mu;
std::atomic<int> active{0};
FakepkgCounters counters{};
std::string lastMisuse;
bool initialized = false;

std::string scenarioPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&scenarioPath), &info) == 0 || info.dli_fname == nullptr) return "";
  return std::string(info.dli_fname) + ".scenario";
}

// The scenario in force; read again when it changed and nothing is in use.
const Scenario& current() {
  bool idle = counters.dbs_open == 0 && counters.iterators_open == 0 && counters.packages_open == 0;
  if (scenarios.empty() || idle) {
    std::ifstream f(scenarioPath());
    std::stringstream ss;
    ss << f.rdbuf();
    if (scenarios.empty() || scenarios.back().source != ss.str()) scenarios.push_back(parse(ss.str()));
  }
  return scenarios.back();
}

// Serialises the library's state and notices callers that do not.
class Call {
 public:
  Call() {
    bool overlapped = active.fetch_add(1) > 0;
    mu.lock();
    if (overlapped) ++counters.overlaps;
  }
  ~Call() {
    mu.unlock();
    active.fetch_sub(1);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

bool misuse(bool bad, const char* what) {
  if (bad) {
    ++counters.misuse;
    lastMisuse = what;
  }
  return bad;
}

constexpr int kFatal = 3;

// When the library is unloaded, at the end of the process included, its
// counters are written beside it (the library's path with ".counters"
// appended), so a test that ran it inside another process (the agent) can
// still prove that every database was closed and every lock, iterator and
// record released. Only plain values are read here: the containers may be
// gone already.
__attribute__((destructor)) void writeCountersAtUnload() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&writeCountersAtUnload), &info) == 0 || info.dli_fname == nullptr)
    return;
  char path[4096];
  int len = std::snprintf(path, sizeof path, "%s.counters", info.dli_fname);
  if (len < 0 || static_cast<size_t>(len) >= sizeof path) return;
  char text[512];
  int n =
      std::snprintf(text, sizeof text,
                    "dbs_open %lld\nlocks_held %lld\niterators_open %lld\npackages_open %lld\nopens %lld\n"
                    "overlaps %lld\nmisuse %lld\n",
                    static_cast<long long>(counters.dbs_open), static_cast<long long>(counters.locks_held),
                    static_cast<long long>(counters.iterators_open),
                    static_cast<long long>(counters.packages_open), static_cast<long long>(counters.opens),
                    static_cast<long long>(counters.overlaps), static_cast<long long>(counters.misuse));
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, text, static_cast<size_t>(n)) != n)
    std::fputs("fakelibpkg: counters not written\n", stderr);
  ::close(fd);
}

}  // namespace

struct libpkgabi::Db {
  const Scenario* scenario;
  bool attached = false;
  bool locked = false;
};

struct libpkgabi::Iterator {
  std::vector<const FakePackage*> items;
  size_t pos = 0;
  int break_after = -1;
  bool fail_first = false;
  unsigned flags = 0;  // the loads this walk expects
};

struct libpkgabi::Package {
  const FakePackage* from = nullptr;
  std::vector<Kv> annotations;
  bool annotations_loaded = false;
};

struct libpkgabi::Repo {
  const FakeRepo* repo;
};

struct libpkgabi::Object {
  std::string text;
};

struct libpkgabi::KvListIterator {
  const std::vector<Kv>* list;
  size_t pos;
};

extern "C" {

__attribute__((visibility("default"))) void fakepkg_counters(FakepkgCounters* out) {
  std::lock_guard<std::mutex> hold(mu);
  *out = counters;
}

__attribute__((visibility("default"))) const char* fakepkg_last_misuse() {
  std::lock_guard<std::mutex> hold(mu);
  return lastMisuse.c_str();
}

int pkg_init(const char* path, const char* reposdir) {
  Call c;
  ++counters.init_calls;
  if (misuse(path != nullptr || reposdir != nullptr, "pkg_init with a path")) return kFatal;
  if (misuse(initialized, "pkg_init twice")) return kFatal;
  int status = current().init_status;
  if (status == kOK) initialized = true;
  return status;
}

bool pkg_initialized() {
  Call c;
  ++counters.initialized_calls;
  return initialized;
}

int pkgdb_access(unsigned mode, unsigned database) {
  Call c;
  if (misuse(!initialized, "pkgdb_access before pkg_init")) return kFatal;
  if (misuse(mode != kAccessRead || database != kDatabaseLocal, "pkgdb_access mode or database"))
    return kFatal;
  return current().local_access;
}

int pkgdb_access2(unsigned mode, unsigned database, NameList* names) {
  Call c;
  if (misuse(mode != kAccessRead || database != kDatabaseRepo, "pkgdb_access2 mode or database"))
    return kFatal;
  if (misuse(names == nullptr || names->len != 1 || names->cap != 1 || names->d[0] == nullptr,
             "pkgdb_access2 list")) {
    return kFatal;
  }
  for (const FakeRepo& r : current().repos) {
    if (r.name == names->d[0]) return r.access;
  }
  misuse(true, "pkgdb_access2 of an unknown repository");
  return kFatal;
}

int pkgdb_open(Db** db, int type) {
  Call c;
  if (misuse(!initialized || type != kOpenLocalReadOnly, "pkgdb_open type")) return kFatal;
  const Scenario& s = current();
  if (s.fail.count("open")) return kFatal;
  *db = new Db{&s};
  ++counters.opens;
  if (++counters.dbs_open > counters.max_dbs_open) counters.max_dbs_open = counters.dbs_open;
  return kOK;
}

int pkgdb_open_all(Db** db, int type, const char* reponame) {
  Call c;
  if (misuse(*db == nullptr || type != kOpenRemote || reponame != nullptr, "pkgdb_open_all")) return kFatal;
  if ((*db)->scenario->fail.count("attach")) {
    // The library closes a database it could not attach the catalogues to.
    if ((*db)->locked) --counters.locks_held;
    delete *db;
    --counters.dbs_open;
    return kFatal;
  }
  (*db)->attached = true;
  return kOK;
}

int pkgdb_obtain_lock(Db* db, int type) {
  Call c;
  if (misuse(type != kLockRead || db->locked, "pkgdb_obtain_lock")) return kFatal;
  if (db->scenario->fail.count("lock")) return kFatal;
  db->locked = true;
  ++counters.locks_held;
  return kOK;
}

int pkgdb_release_lock(Db* db, int type) {
  Call c;
  if (misuse(type != kLockRead || !db->locked, "pkgdb_release_lock")) return kFatal;
  db->locked = false;
  --counters.locks_held;
  return kOK;
}

void pkgdb_close(Db* db) {
  Call c;
  if (db == nullptr) return;
  --counters.dbs_open;
  delete db;
}

namespace {

Iterator* newIterator(std::vector<const FakePackage*> items, unsigned flags) {
  ++counters.iterators_open;
  auto* it = new Iterator;
  it->items = std::move(items);
  it->flags = flags;
  return it;
}

}  // namespace

Iterator* pkgdb_query(Db* db, const char* pattern, int match) {
  Call c;
  if (misuse(pattern != nullptr || match != kMatchAll, "pkgdb_query")) return nullptr;
  if (db->scenario->fail.count("query")) return nullptr;
  std::vector<const FakePackage*> items;
  for (const FakePackage& p : db->scenario->packages) items.push_back(&p);
  Iterator* it = newIterator(std::move(items), kLoadAnnotations);
  it->break_after = db->scenario->list_break;
  return it;
}

#ifndef FAKEPKG_WITHOUT_QUERY_WHICH
Iterator* pkgdb_query_which(Db* db, const char* path, bool glob) {
  Call c;
  if (misuse(glob || path == nullptr, "pkgdb_query_which")) return nullptr;
  if (db->scenario->fail.count("which")) return nullptr;
  std::vector<const FakePackage*> items;
  for (const FakePackage& p : db->scenario->packages) {
    if (p.files.count(path)) items.push_back(&p);
  }
  Iterator* it = newIterator(std::move(items), kLoadBasic);
  it->fail_first = db->scenario->fail.count("which-next") > 0;
  return it;
}

#endif

#ifndef FAKEPKG_WITHOUT_REPO_QUERY
Iterator* pkgdb_repo_query(Db* db, const char* pattern, int match, const char* repo) {
  Call c;
  if (misuse(pattern != nullptr || match != kMatchAll || repo == nullptr, "pkgdb_repo_query")) return nullptr;
  if (misuse(!db->attached, "pkgdb_repo_query without the catalogues attached")) return nullptr;
  for (const FakeRepo& r : db->scenario->repos) {
    if (r.name != repo) continue;
    if (r.query_fails || r.access != kOK) return nullptr;
    if (r.touch && db->scenario->dbdir) {
      std::string file = *db->scenario->dbdir + "/repos/" + r.name + "/db";
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        times[1].tv_sec += 1;
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
      }
    }
    std::vector<const FakePackage*> items;
    for (const FakePackage& p : r.entries) items.push_back(&p);
    Iterator* it = newIterator(std::move(items), kLoadBasic);
    it->break_after = r.break_after;
    return it;
  }
  return nullptr;
}
#endif

int pkgdb_it_next(Iterator* it, Package** pkg, unsigned flags) {
  Call c;
  if (misuse(flags != it->flags, "pkgdb_it_next flags")) return kFatal;
  if (it->fail_first) return kFatal;
  if (it->break_after >= 0 && it->pos >= static_cast<size_t>(it->break_after)) return kFatal;
  if (it->pos >= it->items.size()) return kEnd;
  if (*pkg == nullptr) {
    *pkg = new Package;
    ++counters.packages_open;
  }
  Package* p = *pkg;
  p->from = it->items[it->pos++];
  p->annotations.clear();
  p->annotations_loaded = (flags & kLoadAnnotations) != 0;
  if (p->annotations_loaded) {
    for (const auto& [k, v] : p->from->annotations) {
      p->annotations.push_back(Kv{const_cast<char*>(k.c_str()), v ? const_cast<char*>(v->c_str()) : nullptr});
    }
  }
  return kOK;
}

void pkgdb_it_free(Iterator* it) {
  Call c;
  if (it == nullptr) return;
  --counters.iterators_open;
  delete it;
}

void pkg_free(Package* pkg) {
  Call c;
  if (pkg == nullptr) return;
  --counters.packages_open;
  delete pkg;
}

Element* pkg_get_element(Package* pkg, int attr) {
  Call c;
  auto* el = static_cast<Element*>(std::calloc(1, sizeof(Element)));
  const Text* text = nullptr;
  switch (attr) {
    case kAttrName:
      el->type = kElementString;
      el->string = pkg->from->name.c_str();
      return el;
    case kAttrVersion:
      text = &pkg->from->version;
      break;
    case kAttrOrigin:
      text = &pkg->from->origin;
      break;
    case kAttrAnnotations:
      el->type = kElementKvList;
      el->kvlist = static_cast<KvList*>(std::calloc(1, sizeof(KvList)));
      el->kvlist->list = pkg->annotations_loaded ? &pkg->annotations : nullptr;
      return el;
    default:
      misuse(true, "pkg_get_element attribute");
      std::free(el);
      return nullptr;
  }
  el->type = kElementString;
  el->string = *text ? (*text)->c_str() : nullptr;
  return el;
}

KvListIterator* pkg_kvlist_iterator(KvList* list) {
  Call c;
  auto* it = static_cast<KvListIterator*>(std::calloc(1, sizeof(KvListIterator)));
  it->list = static_cast<const std::vector<Kv>*>(list->list);
  return it;
}

Kv* pkg_kvlist_next(KvListIterator* it) {
  Call c;
  if (it->list == nullptr || it->pos >= it->list->size()) return nullptr;
  return const_cast<Kv*>(&(*it->list)[it->pos++]);
}

namespace {

// Versions as ports write them: [epoch-less] dotted parts, "_revision",
// ",epoch". Parts compare by their leading number, then by what follows it.
struct Version {
  int epoch = 0;
  int revision = 0;
  std::vector<std::string> parts;
};

Version split(const std::string& v) {
  Version out;
  std::string main = v;
  if (auto comma = main.rfind(','); comma != std::string::npos) {
    out.epoch = std::atoi(main.c_str() + comma + 1);
    main.resize(comma);
  }
  if (auto under = main.rfind('_'); under != std::string::npos) {
    out.revision = std::atoi(main.c_str() + under + 1);
    main.resize(under);
  }
  std::stringstream ss(main);
  std::string part;
  while (std::getline(ss, part, '.')) out.parts.push_back(part);
  return out;
}

int sign(long long d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

int comparePart(const std::string& a, const std::string& b) {
  char* ra = nullptr;
  char* rb = nullptr;
  long long na = std::strtoll(a.c_str(), &ra, 10);
  long long nb = std::strtoll(b.c_str(), &rb, 10);
  if (na != nb) return sign(na - nb);
  return sign(std::strcmp(ra, rb));
}

}  // namespace

int pkg_version_cmp(const char* a, const char* b) {
  Call c;
  Version va = split(a), vb = split(b);
  if (va.epoch != vb.epoch) return sign(va.epoch - vb.epoch);
  size_t n = std::max(va.parts.size(), vb.parts.size());
  for (size_t i = 0; i < n; ++i) {
    std::string pa = i < va.parts.size() ? va.parts[i] : "0";
    std::string pb = i < vb.parts.size() ? vb.parts[i] : "0";
    if (int r = comparePart(pa, pb)) return r;
  }
  return sign(va.revision - vb.revision);
}

int pkg_repos(Repo** cursor) {
  Call c;
  // Cursors are the library's own, one per repository, never freed by callers.
  static std::map<const FakeRepo*, Repo> handles;
  const Scenario& s = *cursor == nullptr ? current() : scenarios.back();
  size_t next = 0;
  if (*cursor != nullptr) {
    next = s.repos.size();
    for (size_t i = 0; i < s.repos.size(); ++i) {
      if (&s.repos[i] == (*cursor)->repo) next = i + 1;
    }
  }
  if (next >= s.repos.size()) return kEnd;
  Repo& r = handles[&s.repos[next]];
  r.repo = &s.repos[next];
  *cursor = &r;
  return kOK;
}

const char* pkg_repo_name(Repo* repo) {
  Call c;
  return repo->repo->name.c_str();
}

bool pkg_repo_enabled(Repo* repo) {
  Call c;
  return repo->repo->enabled;
}

const Object* pkg_config_get(const char* key) {
  Call c;
  if (misuse(std::strcmp(key, "PKG_DBDIR") != 0, "pkg_config_get key")) return nullptr;
  const Scenario& s = current();
  if (!s.dbdir) return nullptr;
  static std::map<const Scenario*, Object> objects;
  return &(objects[&s] = Object{*s.dbdir});
}

const char* pkg_object_string(const Object* obj) {
  Call c;
  return obj->text.c_str();
}

}  // extern "C"
