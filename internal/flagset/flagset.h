// The program's command-line flags: one or two dashes, -name=value or
// -name value, booleans set by their bare name (or -name=false), parsing
// stops at the first argument that is not a flag or after "--", and -h or
// -help prints the usage.
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace flagset {

enum class ParseOutcome {
  kOk,     // go on
  kHelp,   // -h or -help was asked for and the usage printed: exit 0
  kError,  // the error and the usage printed: exit 2
};

class FlagSet {
 public:
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declare a flag and get the place its value lives. The reference stays
  // valid for the FlagSet's life, however many flags come after. A name
  // declared twice, empty, starting with '-' or holding '=' is a programming
  // error and aborts.
  std::string& String(std::string name, std::string def, std::string help);
  bool& Bool(std::string name, bool def, std::string help);
  int64_t& Int(std::string name, int64_t def, std::string help);

  // Parses args (without the program name). On kError the error line and the
  // usage have been written to err; on kHelp the usage alone.
  ParseOutcome Parse(const std::vector<std::string>& args, std::ostream& err);

  // The arguments after the flags: from the first non-flag argument (or
  // after a "--") to the end.
  const std::vector<std::string>& Args() const { return args_; }

  // Whether the flag was given on the command line (even with its default).
  bool IsSet(std::string_view name) const;

  // "Usage of <program>:" and every flag, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::variant<std::string, bool, int64_t> value;
    std::string def;  // the default as text, for the usage
    bool zero_default = true;
  };

  Flag& declare(std::string name, std::string help);
  // One argument at args[i]: advances i past what it used. Returns false
  // when parsing stops; outcome says why.
  bool parseOne(const std::vector<std::string>& args, size_t& i, ParseOutcome& outcome, std::ostream& err);
  ParseOutcome fail(const std::string& line, std::ostream& err);

  std::string program_;
  std::deque<Flag> flags_;  // declaration order; a deque keeps references stable
  std::map<std::string, size_t, std::less<>> index_;
  std::set<std::string, std::less<>> set_;
  std::vector<std::string> args_;
};

}  // namespace flagset
