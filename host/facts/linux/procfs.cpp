/*
 * Turns the text of Linux's /proc files, and a few raw numbers, into the values a FreeBSD host
 * would report. Each function works on its arguments alone, without I/O or shared state, so they
 * can be called in whatever order suits. The "key: value" texts go through lineValue and whole
 * integers through number, while parseMountinfo splits its own fields. Text that cannot be
 * understood comes back as an error, except in releaseNumber, which falls back to zeros and
 * limits.
 */
#include "host/facts/linux/procfs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "internal/base/text.h"

namespace hostfacts::linuxfs {

namespace {

// mountinfo writes space, tab, newline and backslash in names as \ooo.
std::string unescape(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // "\040" gives 0<<6 | 4<<3 | 0 = 32, a space. A backslash without three octal digits after it
    // is copied as it stands. Decoded bytes are not scanned again, so "\134040" becomes the four
    // characters "\040" and not a space.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// from_chars stops quietly at the first character it cannot use, so the end pointer is checked as
// well: "12x" fails, as do an empty string and a value too large for T.
template <class T>
bool number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The value after "key:" on the first line whose key (trimmed) is key.
std::string_view lineValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The first matching line settles the answer even if its value is empty, so callers cannot
    // tell an empty value from a missing key.
    if (base::TrimSpace(line.substr(0, colon)) == key) return base::TrimSpace(line.substr(colon + 1));
  }
  return {};
}

}  // namespace

bool remoteType(std::string_view type) {
  static constexpr std::array<std::string_view, 16> kRemote = {
      "nfs",  "nfs4", "cifs",   "smb3", "smbfs",  "ncpfs",    "9p",    "afs",
      "ceph", "coda", "lustre", "gpfs", "beegfs", "orangefs", "pvfs2", "autofs"};
  for (auto r : kRemote) {
    if (type == r) return true;
  }
  return false;
}

bool userSpaceType(std::string_view type) {
  return type == "fuse" || type == "fuseblk" || type.starts_with("fuse.");
}

base::Result<std::vector<StatfsRecord>> parseMountinfo(std::string_view text) {
  std::vector<StatfsRecord> out;
  size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (base::TrimSpace(line).empty()) continue;
    // mountinfo separates its fields by blanks and escapes the blanks in
    // names; other white space (U+00A0 in a directory name) belongs to the
    // name.
    auto f = base::SplitBlanks(line);
    // id parent major:minor root mountpoint options [optional...] - type source super-options
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // The search for "-" starts at index 6, past the six fixed fields, so a mount point named "-"
    // is not taken for the separator. This check guarantees that f[dash + 1] and f[dash + 2] exist
    // below.
    if (f.size() < 7 || dash + 2 >= f.size()) {
      return base::Error::New(
          fmt::format("mountinfo line {}: {} fields; expected at least 10", lineNo, f.size()));
    }
    StatfsRecord r;
    if (!number(f[0], r.fsid[0])) {
      return base::Error::New(
          fmt::format("mountinfo line {}: mount id {} is not a number", lineNo, base::Quote(f[0])));
    }
    r.mntonname = unescape(f[4]);
    std::string_view opts = f[5];
    size_t start = 0;
    // Options are compared as whole items, so "errors=remount-ro" does not count as "ro". At the
    // last item comma is opts.size(), which puts start one past it and ends the loop.
    while (start <= opts.size()) {
      size_t comma = opts.find(',', start);
      if (comma == std::string_view::npos) comma = opts.size();
      if (opts.substr(start, comma - start) == "ro") r.flags |= kMntRdonly;
      start = comma + 1;
    }
    r.fstypename = unescape(f[dash + 1]);
    r.mntfromname = unescape(f[dash + 2]);
    // FUSE types are not in remoteType's list, so "fuse.sshfs" is marked local here; userSpaceType
    // is the separate test for them.
    if (!remoteType(r.fstypename)) r.flags |= kMntLocal;
    out.push_back(std::move(r));
  }
  return out;
}

uint32_t releaseNumber(std::string_view release) {
  std::array<uint32_t, 3> parts{};
  size_t i = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    size_t start = i;
    uint64_t v = 0;
    // The bound stops a part after seven digits, so v stays below 10,000,000 and the sum below
    // cannot overflow 64 bits.
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i])) && v < 1000000) {
      v = v * 10 + static_cast<uint64_t>(release[i] - '0');
      ++i;
    }
    if (i == start) break;
    parts[p] = static_cast<uint32_t>(v);
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  // The limits keep one part from spilling into the next: 5.120.0 gives 500000 + 99000 = 599000,
  // still below 600000 for 6.0.0.
  uint64_t n = uint64_t{parts[0]} * 100000 + uint64_t{std::min<uint32_t>(parts[1], 99)} * 1000 +
               std::min<uint32_t>(parts[2], 999);
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

base::Result<std::string> cpuModel(std::string_view cpuinfo) {
  // The text is searched from the top for each key in turn, so a "model name" line wins over a
  // "Processor" line that stands before it.
  for (std::string_view key : {"model name", "Processor", "cpu model", "Hardware"}) {
    auto v = lineValue(cpuinfo, key);
    if (!v.empty()) return std::string(v);
  }
  return base::Error::New("/proc/cpuinfo names no processor model");
}

bool cpuModelRead(std::string_view partial) {
  // Only a line ended by its newline is whole; the rest may still be coming.
  size_t end = partial.rfind('\n');
  if (end == std::string_view::npos) return false;
  return !lineValue(partial.substr(0, end), "model name").empty();
}

// The record is 24 bytes: three 4-byte loads at 0, 4 and 8, four zero bytes of padding, then the
// 8-byte scale at 16. Shifting writes the low byte first whatever the host's byte order.
std::string loadRecord(const std::array<uint64_t, 3>& loads) {
  std::string rec(24, '\0');
  auto put = [&](size_t off, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) rec[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (size_t i = 0; i < 3; ++i) put(i * 4, std::min<uint64_t>(loads[i], UINT32_MAX), 4);
  put(16, kLoadScale, 8);
  return rec;
}

int64_t bootSeconds(int64_t realtimeNanos, int64_t boottimeNanos) {
  int64_t d = realtimeNanos - boottimeNanos;
  int64_t s = d / 1000000000;
  // Division truncates toward zero, so a negative remainder needs one more step down: -1.5 s gives
  // s = -1 and then -2.
  return d % 1000000000 < 0 ? s - 1 : s;
}

base::Result<uint32_t> fdinfoMountID(std::string_view fdinfo) {
  uint32_t id = 0;
  if (!number(lineValue(fdinfo, "mnt_id"), id)) return base::Error::New("fdinfo names no mount id");
  return id;
}

base::Result<std::string> machineIDAsUUID(std::string_view id) {
  id = base::TrimSpace(id);
  // Trimming comes first because the file's text may end in a newline. An id that already has its
  // hyphens is 36 characters long and is refused.
  if (id.size() != 32) return base::Error::New("the machine id is not 32 hex digits");
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = base::LowerASCII(id[i]);
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return base::Error::New("the machine id is not 32 hex digits");
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += c;
  }
  return out;
}

}  // namespace hostfacts::linuxfs
