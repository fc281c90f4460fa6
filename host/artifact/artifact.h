// Named artifacts: a few files this host keeps identical to an authoritative
// copy served over HTTPS. The host pulls; nothing is ever pushed at it, and
// only the paths written in the catalogue can be written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/made.h"
#include "internal/jsonio/describe.h"

namespace artifact {

// The server the built-in catalogue fetches from.
inline constexpr std::string_view kSourceHost = "artifacts.quorvane.net";

// The most a source may send. A longer body is refused whole: a copy cut at
// the limit would be installed as if it were the file.
inline constexpr size_t kMaxSourceBytes = 64 << 20;

struct entry {
  std::string Name;
  std::string Source;  // the URL fetched (https only)
  std::string Path;    // the local copy, a FreeBSD path (placed under the host root)
  uint32_t Mode = 0644;
  std::string Prefix;  // what the content must begin with; empty: no check
};

// One artifact's outcome.
struct Result {
  std::string Name;
  std::string Path;
  std::string Source;  // as catalogued, without the cache-busting parameter
  std::string Local;   // SHA-256 of the local copy (after a sync: as written)
  std::string Remote;  // SHA-256 of the fetched content
  bool Match = false;
  bool Changed = false;  // this call wrote the file
  bool Absent = false;   // there was no local copy when the call began
  std::string Error;
  // What this call made of the copy, and what failed after it was in place
  // (its directory's flush: "unflushed") or could not be tidied before it
  // ("unsettled"). Not in the JSON form: the tools answer its warnings.
  base::Made Made;

  static constexpr auto json_fields() {
    using jsonio::F;
    using jsonio::kSkipEmpty;
    return std::tuple{F("name", &Result::Name),
                      F("path", &Result::Path),
                      F("source", &Result::Source),
                      F("local_sha", &Result::Local, kSkipEmpty),
                      F("remote_sha", &Result::Remote, kSkipEmpty),
                      F("match", &Result::Match),
                      F("changed", &Result::Changed),
                      F("absent", &Result::Absent, kSkipEmpty),
                      F("error", &Result::Error, kSkipEmpty)};
  }
};

// How sources are fetched.
struct FetchOptions {
  // Trust anchors in one PEM file; empty means the system's store.
  // Verification of the peer and its name is never off.
  std::string CAFile;
  std::chrono::milliseconds Timeout = std::chrono::seconds(60);  // the whole fetch, redirects included
};

// A list of entries and how to fetch their sources.
struct Catalogue {
  std::vector<entry> Entries;
  FetchOptions Options;

  // Compares each local copy (or the named one; "" for all) with its source
  // and writes nothing.
  base::Result<std::vector<Result>> Check(std::string_view name) const;
  // Fetches and, where the copy differs, replaces it. What an earlier sync
  // cut short left beside the copy is settled first.
  base::Result<std::vector<Result>> Sync(std::string_view name) const;
  // Removes the temporary files that syncs whose process is gone left in
  // the entries' directories (by the one rule of fsutil/hidden.h): at
  // start, and before each install. Every leftover is tried; the first
  // failure is returned.
  base::Error Settle() const;
  std::vector<std::string> Names() const;

 private:
  base::Result<std::vector<Result>> run(std::string_view name, bool sync) const;
};

// The catalogue built into the program.
const Catalogue& Builtin();

base::Result<std::vector<Result>> Check(std::string_view name);
base::Result<std::vector<Result>> Sync(std::string_view name);
std::vector<std::string> Names();
base::Error Settle();

// The steps, for their tests.

// Lower-case hex SHA-256 of a file's content; open and read errors as they came.
base::Result<std::string> sumFile(const std::string& path);
// Lower-case hex SHA-256 of bytes.
std::string sum(std::string_view bytes);
// url with "cb=<nanos>" after "?" (or "&" when it has a query already).
std::string cacheBust(std::string_view url, int64_t nanos);

struct fetched {
  std::string Body;
  std::string SHA;
};
// GETs source (made unique with cacheBust) and checks what came back.
base::Result<fetched> fetch(const std::string& source, std::string_view prefix, const FetchOptions& opts);

// Replaces path with bytes through the one writer: a temporary file beside
// it (".sync-", its maker, "-" and a token), given e.Mode, written,
// flushed and renamed over it, then the directory flushed. An error means
// nothing was changed, and nothing is left behind; once the rename is made
// the new copy stands, and a failed flush after it is an "unflushed"
// warning in made.
base::Error install(const entry& e, const std::string& path, std::string_view bytes, base::Made& made);

}  // namespace artifact
