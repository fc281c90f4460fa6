/*
 * Looks up a constant by scanning the Rust sources of the installed libc crate line by line.
 * LibcCrate picks the crate's folder, a regular expression splits each definition into name and
 * value, and literal turns the value into a number. All the listed files are read even after a
 * match, so that contradicting definitions are noticed.
 */
#include "testsupport/freebsddefs.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <vector>

#include <fmt/format.h>

namespace testsupport {

namespace {

constexpr std::string_view kRegistry = "/usr/share/cargo/registry";

// The crate's files that hold definitions for FreeBSD, most particular
// first; what they say of a name must agree.
constexpr std::string_view kFiles[] = {
    "src/unix/bsd/freebsdlike/freebsd/mod.rs",
    "src/unix/bsd/freebsdlike/freebsd/x86_64/mod.rs",
    "src/unix/bsd/freebsdlike/mod.rs",
    "src/unix/bsd/mod.rs",
};

// A Rust integer literal: decimal or hexadecimal, underscores allowed, an
// optional minus sign.
std::optional<int64_t> literal(std::string text) {
  // For example, "-1_000" becomes -1000 and "0x1f" becomes 31, while a bare "0x" has no digits
  // left and is refused.
  std::erase(text, '_');
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.erase(0, 1);
  }
  int base = 10;
  if (text.starts_with("0x")) {
    base = 16;
    text.erase(0, 2);
  }
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  uint64_t v = 0;
  try {
    v = std::stoull(text, &used, base);
  } catch (...) {
    return std::nullopt;
  }
  // stoull stops at the first character it cannot use, so an expression such as "1 << 3" reads as
  // 1 with one character used and is refused here.
  if (used != text.size()) return std::nullopt;
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

}  // namespace

const base::Error ErrNoLibcCrate = base::Error::New("the Rust libc crate is not installed");

base::Result<std::string> LibcCrate() {
  std::string best;
  std::error_code ec;
  // With ec given, a missing registry folder yields an empty walk instead of an exception, and the
  // error below reports it.
  for (const auto& e : std::filesystem::directory_iterator(std::string(kRegistry), ec)) {
    const std::string name = e.path().filename().string();
    // The digit after "libc-" keeps out other crates whose names merely begin that way.
    if (name.size() > 5 && name.starts_with("libc-") && std::isdigit(static_cast<unsigned char>(name[5])) &&
        name > std::filesystem::path(best).filename().string())
      best = e.path().string();
  }
  if (best.empty()) {
    return base::Error::Wrap(
        fmt::format("the Rust libc crate is missing from {}: install the Debian package "
                    "librust-libc-dev (scripts/install-deps installs every package the "
                    "tests need)",
                    kRegistry),
        {ErrNoLibcCrate});
  }
  return best;
}

base::Result<int64_t> FreeBSDConstant(std::string_view name) {
  auto crate = LibcCrate();
  if (!crate.ok()) return crate.error();
  // Group 1 is the name and group 2 the value: "pub const X: c_int = 0x10; // note" gives X and
  // 0x10. A definition spread over several lines does not match.
  const std::regex line("^\\s*pub const ([A-Za-z0-9_]+)\\s*:[^=]*=\\s*(.*?);\\s*(//.*)?$");
  std::optional<int64_t> found;
  std::string where;
  for (auto file : kFiles) {
    const std::string path = *crate + "/" + std::string(file);
    std::ifstream in(path);
    if (!in) return base::Error::New(fmt::format("{} cannot be read", path));
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
      std::smatch m;
      if (!std::regex_match(text, m, line) || m[1].str() != name) continue;
      auto v = literal(m[2].str());
      if (!v)
        return base::Error::New(fmt::format("{}:{} gives {} as {}, not a number", path, n, name, m[2].str()));
      // The same value found again is accepted.
      if (found && *found != *v) {
        return base::Error::New(fmt::format("the libc crate gives {} two values: {} ({}) and {} ({}:{})",
                                            name, *found, where, *v, path, n));
      }
      found = v;
      where = fmt::format("{}:{}", path, n);
    }
  }
  if (!found)
    return base::Error::New(fmt::format("the libc crate in {} defines no {} for FreeBSD", *crate, name));
  return *found;
}

}  // namespace testsupport
