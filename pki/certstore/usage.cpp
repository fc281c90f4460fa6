#include "pki/certstore/usage.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fnmatch.h>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/fsutil/fd.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/fileid.h"
#include "internal/fsutil/kept.h"

namespace certstore {

namespace {

bool hasMeta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Whether every "[" of one pattern element is closed, the way fnmatch(3)
// reads classes: a "!" or "^" first, a "]" right after the opening (or
// after the negation) taken literally, "[:name:]" inside, and "\" escaping
// the next character outside classes.
bool classesClosed(std::string_view el) {
  for (size_t i = 0; i < el.size(); ++i) {
    if (el[i] == '\\') {
      ++i;
      continue;
    }
    if (el[i] != '[') continue;
    size_t j = i + 1;
    if (j < el.size() && (el[j] == '!' || el[j] == '^')) ++j;
    if (j < el.size() && el[j] == ']') ++j;
    for (;; ++j) {
      if (j >= el.size()) return false;
      if (el[j] == '[' && j + 1 < el.size() && el[j + 1] == ':') {
        size_t end = el.find(":]", j + 2);
        if (end == std::string_view::npos) return false;
        j = end + 1;
        continue;
      }
      if (el[j] == ']') break;
    }
    i = j;
  }
  return true;
}

// The names in dir other than "." and "..", in byte order. A missing
// directory (or a path that is no directory) gives none when missingOK.
base::Result<std::vector<std::string>> listDir(const std::string& dir, bool missingOK) {
  auto names = fsutil::List(dir);
  if (!names.ok()) {
    const int e = names.error().Errno();
    if (missingOK && (e == ENOENT || e == ENOTDIR)) return std::vector<std::string>{};
    return names.error();
  }
  std::sort(names->begin(), names->end());
  return names;
}

std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

const std::vector<std::string>& ConfigGlobs() {
  static const std::vector<std::string> globs = {"/usr/local/etc/nginx/*.conf",
                                                 "/usr/local/etc/nginx/*/*.conf",
                                                 "/usr/local/etc/quorvane/*/config.json"};
  return globs;
}

std::string fixedPrefix(std::string_view pattern) {
  std::string p = fsutil::Dir(pattern);
  while (hasMeta(p) && p != "/" && p != ".") p = fsutil::Dir(p);
  return p;
}

base::Error readable(const std::string& dir) {
  fsutil::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) return {};
  if (errno == ENOENT) return {};
  return base::Error::FromErrno(errno, "open " + dir);
}

base::Result<std::vector<std::string>> expand(const std::string& pattern, fsutil::Watched* record) {
  // Unrecordable: the scan is then not kept, and goes on as it would.
  bool recording = record != nullptr;
  auto note = [&](const std::string& path) {
    if (recording && !record->AddAwaited(path)) recording = false;
  };
  const std::vector<std::string> elements = splitPath(pattern);
  for (const auto& el : elements) {
    if (!classesClosed(el)) {
      return base::Error::New(
          fmt::format("the pattern {} is malformed: a \"[\" is not closed", base::QuoteN(pattern, 160)));
    }
  }
  std::vector<std::string> paths = {pattern.starts_with("/") ? "/" : ""};
  for (const auto& el : elements) {
    std::vector<std::string> next;
    for (const auto& dir : paths) {
      if (!hasMeta(el)) {
        next.push_back(join(dir, el));
        continue;
      }
      // Only a directory that exists and cannot be listed is an error:
      // anything else on the way simply matches nothing.
      note(dir.empty() ? "." : dir);
      auto names = listDir(dir.empty() ? "." : dir, true);
      if (!names.ok()) return names.error();
      for (const auto& name : *names) {
        if (::fnmatch(el.c_str(), name.c_str(), 0) == 0) next.push_back(join(dir, name));
      }
    }
    paths = std::move(next);
  }
  std::vector<std::string> out;
  for (auto& p : paths) {
    note(p);
    if (fsutil::Lstat(p).ok()) out.push_back(std::move(p));
  }
  if (record != nullptr && !recording) return base::Error::New("the scan's files cannot all be watched");
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// The first kMaxConfigRead bytes of path into out (symbolic links
// followed); *vanished is set, with no error, when the file is gone.
base::Error readConfig(const std::string& path, std::string& out, bool* vanished) {
  out.clear();
  *vanished = false;
  // Non-blocking, so a pipe put where a file was expected cannot hold the
  // scan; a regular file reads the same either way.
  fsutil::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      *vanished = true;
      return {};
    }
    return base::Error::FromErrno(errno, "open " + path);
  }
  char chunk[65536];
  while (out.size() < kMaxConfigRead) {
    ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, kMaxConfigRead - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<std::vector<std::vector<std::string>>> Usage::UsedByEach(
    const std::vector<std::string>& dirs) const {
  std::vector<std::vector<std::string>> out;
  out.reserve(dirs.size());
  for (const auto& d : dirs) {
    auto files = UsedBy(d);
    if (!files) return files.error();
    out.push_back(std::move(*files));
  }
  return out;
}

base::Result<bool> fileNames(const std::string& path, std::string_view needle, bool* vanished) {
  *vanished = false;
  // Non-blocking, so a pipe put where a file was expected cannot hold the
  // scan; a regular file reads the same either way.
  fsutil::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      *vanished = true;
      return false;
    }
    return base::Error::FromErrno(errno, "open " + path);
  }
  // Read in pieces, keeping the last needle-1 bytes of each so a match
  // across two pieces is still found.
  std::string buf;
  size_t total = 0;
  char chunk[65536];
  while (total < kMaxConfigRead) {
    ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, kMaxConfigRead - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.find(needle) != std::string::npos) return true;
    if (buf.size() >= needle.size()) buf.erase(0, buf.size() - (needle.size() - 1));
  }
  return false;
}

base::Error ConfigScan::eachFile(const std::function<base::Error(const std::string& path)>& visit,
                                 fsutil::Watched* record) const {
  std::set<std::string> seen;
  for (const auto& pattern : Globs) {
    if (auto err = readable(fixedPrefix(pattern))) return err;
    auto matches = expand(pattern, record);
    if (!matches.ok()) return matches.error();
    for (const auto& path : *matches) {
      if (!seen.insert(path).second) continue;
      if (auto err = visit(path)) return err;
    }
  }
  return {};
}

base::Result<std::vector<std::string>> ConfigScan::UsedBy(const std::string& dir) const {
  const std::string needle = base::CleanPath(dir) + "/";
  std::vector<std::string> found;
  auto err = eachFile([&](const std::string& path) -> base::Error {
    bool vanished = false;
    auto names = fileNames(path, needle, &vanished);
    if (!names.ok()) return names.error();
    if (*names) found.push_back(path);
    return {};
  });
  if (err) return err;
  std::sort(found.begin(), found.end());
  return found;
}

namespace {

// A process scans with one set of patterns for one store; its tests a few.
fsutil::Kept<std::vector<std::vector<std::string>>>& keptScans() {
  static fsutil::Kept<std::vector<std::vector<std::string>>> k(8);
  return k;
}

}  // namespace

base::Result<std::vector<std::vector<std::string>>> ConfigScan::UsedByEach(
    const std::vector<std::string>& dirs) const {
  if (dirs.empty()) return std::vector<std::vector<std::string>>{};
  // The answer is kept while every directory the patterns led to and every
  // file they matched is as it was: a file added, removed or changed shows
  // in one of them.
  std::string key;
  for (const auto& g : Globs) key.append(g).push_back('\0');
  key.push_back('\0');
  for (const auto& d : dirs) key.append(d).push_back('\0');
  auto kept = keptScans().Get(
      key,
      [&](fsutil::Watched& w) { return !eachFile([](const std::string&) { return base::Error(); }, &w); },
      [&] { return scanEach(dirs); });
  if (!kept) return kept.error();
  return **kept;
}

uint64_t ScanReads() { return keptScans().Reads(); }

base::Result<std::vector<std::vector<std::string>>> ConfigScan::scanEach(
    const std::vector<std::string>& dirs) const {
  // A directory's needle is its parent, "/", its own name and "/": the
  // names are looked up at each place a parent's part occurs, so a file is
  // searched once for each parent (the store's one directory), not once
  // for each entry.
  std::map<std::string, std::map<std::string, std::vector<size_t>, std::less<>>> byParent;
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string clean = base::CleanPath(dirs[i]);
    const std::string parent = fsutil::Dir(clean);
    const std::string name = fsutil::Base(clean);
    if (name.empty() || name == "/" || name == "." || name == "..") {
      // No name to look up: the directory's own search, as UsedBy makes it.
      return Usage::UsedByEach(dirs);
    }
    byParent[parent == "/" ? parent : parent + "/"][name].push_back(i);
  }
  std::vector<std::vector<std::string>> found(dirs.size());
  std::string bytes;
  auto err = eachFile([&](const std::string& path) -> base::Error {
    bool vanished = false;
    if (auto err = readConfig(path, bytes, &vanished)) return err;
    if (vanished) return {};
    for (const auto& [prefix, names] : byParent) {
      // The next "/" after a place is at the latest in the next place
      // (the part ends in one), so the whole file is passed over once.
      for (size_t at = bytes.find(prefix); at != std::string::npos; at = bytes.find(prefix, at + 1)) {
        const size_t start = at + prefix.size();
        const size_t end = bytes.find('/', start);
        if (end == std::string::npos) break;
        auto it = names.find(std::string_view(bytes).substr(start, end - start));
        if (it == names.end()) continue;
        for (size_t i : it->second) {
          if (found[i].empty() || found[i].back() != path) found[i].push_back(path);
        }
      }
    }
    return {};
  });
  if (err) return err;
  for (auto& f : found) std::sort(f.begin(), f.end());
  return found;
}

}  // namespace certstore
