/*
 * Parses command-line arguments into typed flags and prints their usage. Declaring a flag appends
 * it to flags_, records its position by name in index_ and returns a reference to the value held
 * in the flag, so elements of flags_ must not move as more are added. Parse then writes those
 * values one flag at a time through parseOne, until a plain argument, "--", an error or a help
 * request stops it. Flags must be declared before Parse, since it refuses names it does not find.
 */
#include "internal/flagset/flagset.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <ostream>

#include "internal/base/text.h"

namespace flagset {

namespace {

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// 99 is above every base parseInt uses, so a character that is no digit fails its d >= base check;
// letters past f give 16 or more and fail there too.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An integer flag's value: an optional sign, then decimal, 0x hex, 0o or
// leading-0 octal, or 0b binary, with single underscores allowed between
// digits. Returns the reason on failure: "parse error" or "value out of
// range".
std::variant<int64_t, const char*> parseInt(std::string_view s) {
  constexpr const char* kSyntax = "parse error";
  constexpr const char* kRange = "value out of range";
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kSyntax;

  int base = 10;
  bool prefixed = false;  // an underscore may follow a base prefix directly
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so 0X, 0O and 0B work as well.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
      if (s.empty()) return kSyntax;
    } else {
      // The leading 0 stays in s as a digit, so "010" is 8, "0_7" is 7 and "08" is a syntax error.
      base = 8;
    }
  }

  uint64_t acc = 0;
  // The magnitude is gathered unsigned, and the negative side reaches one further than the
  // positive.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool prev_digit = prefixed;  // what an underscore needs before it
  bool overflow = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // 1_000 and 0x_ff pass; _1, 1_ and 1__0 do not.
      if (!prev_digit || i + 1 == s.size()) return kSyntax;
      prev_digit = false;
      continue;
    }
    int d = digitValue(s[i]);
    if (d >= base) return kSyntax;
    prev_digit = true;
    // Rearranged from acc * base + d > limit so that nothing wraps: in base 10 without a minus
    // sign, 922337203685477580 can still take a 7 but not an 8.
    if (acc > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;  // keep scanning: a later bad digit is a syntax error
      continue;
    }
    acc = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (overflow) return kRange;
  // 2^63 does not fit int64_t, so the lowest value is returned directly, not by negating a cast.
  if (neg)
    return acc == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(acc);
  return static_cast<int64_t>(acc);
}

[[noreturn]] void misuse(const std::string& what) {
  std::fprintf(stderr, "flagset: %s\n", what.c_str());
  std::abort();
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

// The name rules follow from parseOne, which strips one or two dashes, refuses a further one and
// splits at the first =: a name breaking them could never be matched.
FlagSet::Flag& FlagSet::declare(std::string name, std::string help) {
  if (name.empty()) misuse("flag with an empty name");
  if (name[0] == '-') misuse(base::Quote(name) + " begins with -");
  if (name.find('=') != std::string::npos) misuse(base::Quote(name) + " contains =");
  if (index_.count(name) != 0) misuse(program_ + " flag redefined: " + name);
  index_.emplace(name, flags_.size());
  Flag& f = flags_.emplace_back();
  f.name = std::move(name);
  f.help = std::move(help);
  return f;
}

std::string& FlagSet::String(std::string name, std::string def, std::string help) {
  Flag& f = declare(std::move(name), std::move(help));
  f.zero_default = def.empty();
  f.def = base::Quote(def);
  return f.value.emplace<std::string>(std::move(def));
}

bool& FlagSet::Bool(std::string name, bool def, std::string help) {
  Flag& f = declare(std::move(name), std::move(help));
  f.zero_default = !def;
  f.def = def ? "true" : "false";
  return f.value.emplace<bool>(def);
}

int64_t& FlagSet::Int(std::string name, int64_t def, std::string help) {
  Flag& f = declare(std::move(name), std::move(help));
  f.zero_default = def == 0;
  f.def = std::to_string(def);
  return f.value.emplace<int64_t>(def);
}

// True for a flag given on the command line, even when the value given equals its default.
bool FlagSet::IsSet(std::string_view name) const { return set_.find(name) != set_.end(); }

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  // The map is ordered by name.
  for (const auto& [name, at] : index_) {
    const Flag& f = flags_[at];
    out += "  -" + f.name;
    if (std::holds_alternative<std::string>(f.value)) out += " string";
    if (std::holds_alternative<int64_t>(f.value)) out += " int";
    out += "\n    \t";
    // Continuation lines of a long help keep the indent.
    for (char c : f.help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!f.zero_default) out += " (default " + f.def + ")";
    out += "\n";
  }
  return out;
}

ParseOutcome FlagSet::fail(const std::string& line, std::ostream& err) {
  err << line << "\n" << Usage();
  return ParseOutcome::kError;
}

// Returns true when a flag was stored and Parse should go on. False stops it: outcome is untouched
// at a plain argument or "--", and set to kError or kHelp otherwise. i ends where the remaining
// arguments begin.
bool FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, ParseOutcome& outcome,
                       std::ostream& err) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') return false;  // a plain argument, or "-"
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is not an argument
      ++i;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name[0] == '-' || name[0] == '=') {
    outcome = fail("bad flag syntax: " + s, err);
    return false;
  }
  // From here on a failing flag counts as consumed, while one with bad syntax, refused above,
  // stays among the remaining arguments.
  ++i;

  bool has_value = false;
  std::string value;
  // -a=b=c gives name a and value b=c; -a= gives an empty value that still counts as given.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = index_.find(name);
  if (it == index_.end()) {
    // Checked only after the lookup, so a program may declare help or h as its own flag.
    if (name == "help" || name == "h") {
      err << Usage();
      outcome = ParseOutcome::kHelp;
      return false;
    }
    outcome = fail("flag provided but not defined: -" + name, err);
    return false;
  }
  Flag& f = flags_[it->second];

  // A bool never takes the next argument: "-v false" sets v to true, and false then ends the flags
  // as a plain argument.
  if (auto* b = std::get_if<bool>(&f.value)) {
    if (!has_value) {
      *b = true;
    } else if (auto parsed = parseBool(value)) {
      *b = *parsed;
    } else {
      outcome = fail("invalid boolean value " + base::Quote(value) + " for -" + name + ": parse error", err);
      return false;
    }
  } else {
    // A value-taking flag takes the next argument whatever it looks like,
    // so "-config -x" sets config to "-x".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) {
      outcome = fail("flag needs an argument: -" + name, err);
      return false;
    }
    if (auto* str = std::get_if<std::string>(&f.value)) {
      *str = value;
    } else {
      auto parsed = parseInt(value);
      if (auto* reason = std::get_if<const char*>(&parsed)) {
        outcome = fail("invalid value " + base::Quote(value) + " for flag -" + name + ": " + *reason, err);
        return false;
      }
      std::get<int64_t>(f.value) = std::get<int64_t>(parsed);
    }
  }
  // A repeated flag gets here again, so its last value wins.
  set_.insert(name);
  return true;
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  size_t i = 0;
  ParseOutcome outcome = ParseOutcome::kOk;
  while (i < args.size() && parseOne(args, i, outcome, err)) {
  }
  // Runs after an error or help too; values stored before the stop are kept.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return outcome;
}

}  // namespace flagset
