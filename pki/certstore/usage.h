// Which configuration files name a stored certificate: a plain byte search
// of known configuration files for the entry's directory, so that the
// services using a renewed certificate can be asked to load it. Files are
// only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace fsutil {
class Watched;
}

namespace certstore {

// How much of each configuration file is searched.
inline constexpr size_t kMaxConfigRead = 4194304;

class Usage {
 public:
  virtual ~Usage() = default;
  // The configuration files that name the entry directory dir, sorted in
  // byte order; empty rather than absent.
  virtual base::Result<std::vector<std::string>> UsedBy(const std::string& dir) const = 0;
  // UsedBy of each of dirs, in their order; an error is the whole answer's.
  virtual base::Result<std::vector<std::vector<std::string>>> UsedByEach(const std::vector<std::string>& dirs) const;
};

// The scan of the files that a list of patterns names. A pattern's elements
// may hold "*", "?" and "[...]" classes; "*" and "?" match a leading "." as
// well, and names are taken in byte order, whatever the locale.
class ConfigScan final : public Usage {
 public:
  ConfigScan() = default;
  explicit ConfigScan(std::vector<std::string> globs) : Globs(std::move(globs)) {}

  std::vector<std::string> Globs;

  base::Result<std::vector<std::string>> UsedBy(const std::string& dir) const override;
  // Reads each file once for all of dirs, rather than once for each. The
  // answer is kept per process for each set of patterns and dirs, while
  // the directories listed and the files matched keep their identities
  // (taken before they are read); an error, and an answer read too close
  // in time to a change, are never kept. Safe from any thread.
  base::Result<std::vector<std::vector<std::string>>> UsedByEach(
      const std::vector<std::string>& dirs) const override;

 private:
  // Visits each file the patterns match once, in the patterns' order; the
  // first error (of a listing or of visit) ends the scan. With record, the
  // identity of each directory listed and each path tried is recorded in
  // it before it is looked at.
  base::Error eachFile(const std::function<base::Error(const std::string& path)>& visit,
                       fsutil::Watched* record = nullptr) const;
  // UsedByEach read from the files.
  base::Result<std::vector<std::vector<std::string>>> scanEach(const std::vector<std::string>& dirs) const;
};

// How many times ConfigScan::UsedByEach has read the files in this
// process: how a test tells an answer served from memory.
uint64_t ScanReads();

// The patterns of the configuration files the appliance's services read,
// as paths on the host: nginx's files one and two levels down, and each
// agent service's config.json.
const std::vector<std::string>& ConfigGlobs();

// The part of a pattern before its first element with a wildcard, less the
// last element: /usr/local/etc/nginx/*/*.conf gives /usr/local/etc/nginx.
std::string fixedPrefix(std::string_view pattern);

// Absent when dir can be listed or does not exist, else why it cannot.
base::Error readable(const std::string& dir);

// The existing paths pattern matches, in byte order. A malformed pattern
// (an unclosed "[") is an error, and so is a directory on the way that
// exists but cannot be listed.
// With record, the identity of each directory listed and each path tried
// is recorded in it first; an error when one cannot be.
base::Result<std::vector<std::string>> expand(const std::string& pattern, fsutil::Watched* record = nullptr);

// Whether needle occurs in the first kMaxConfigRead bytes of path (symbolic
// links followed). *vanished is set, with no error, when the file is gone.
base::Result<bool> fileNames(const std::string& path, std::string_view needle, bool* vanished);

}  // namespace certstore
