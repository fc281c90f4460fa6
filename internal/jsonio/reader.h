// Reading JSON. Boost.JSON's parser decides whether text is JSON at all; a
// small cursor then walks the validated text to decode it into the program's
// types. Walking the text (rather than a parsed tree) keeps what a tree would
// lose: the exact bytes of a value (Verbatim), and members given twice, which
// must be applied in the order they came.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/base/error.h"

namespace jsonio {

// The two decoding regimes of the program. Both match member names to a
// record's names without regard to letter case, keep the default for null and
// let a later duplicate win; strict refuses names the record does not have.
enum class Mode { kLenient, kStrict };

// Checks that text begins with one complete JSON value and returns the offset
// just past it and the white space after it. Anything beyond that offset is
// not looked at. A \u escape that is half of a surrogate pair without its
// other half is accepted: the cursor reads it as U+FFFD.
base::Result<size_t> ScanValue(std::string_view text);

// A cursor over text that ScanValue accepted. Its operations assume valid
// JSON and do no error checking of their own.
class Cursor {
 public:
  explicit Cursor(std::string_view text, size_t pos = 0) : s_(text), pos_(pos) {}

  // The first byte of the next value (after white space).
  char Peek();
  size_t pos() const { return pos_; }

  // Skips one value and returns its exact bytes.
  std::string_view SkipValue();
  // Reads a string, decoding escapes; invalid UTF-8 and lone surrogates
  // become U+FFFD.
  std::string ReadString();
  // The number's text, as far as JSON's grammar takes it: at the top of a
  // document ScanValue leaves what follows a number ("1e5.5") unlooked at,
  // and it is no part of the number.
  std::string_view ReadNumber();
  bool ReadBool();
  void ReadNull();

  // Object walk: BeginObject, then NextKey until it returns false; after each
  // key the cursor stands before the member's value.
  void BeginObject();
  bool NextKey(std::string& key);
  void BeginArray();
  bool NextItem();

  // A generic value: numbers become doubles, as the program's decoded
  // arguments are; fails only for numbers beyond the double range ("the
  // number 1e400 in the JSON input does not fit a 64-bit float").
  base::Result<boost::json::value> ReadGeneric();

 private:
  void skipWS();
  std::string_view s_;
  size_t pos_;
};

// The double nearest the JSON number text (as Cursor::ReadNumber gives it),
// read the same whatever the process's locale; false for text that is not
// one number of JSON's grammar ("1.", ".5", "01", "+1", "-", "1e", "inf")
// and for a number out of a double's range: beyond the largest, or so small
// it would read as zero (a number that reads as a subnormal is kept).
bool ParseDouble(std::string_view text, double& out);

// Whether a member name given in JSON matches a record's name: an exact
// match, or a match without regard to case (including the two non-ASCII
// letters that fold to k and s).
bool NameMatches(std::string_view given, std::string_view name, bool exact);

// The value that starts with c as a message names what was sent: "a
// string", "an object", "a list", "a number", "true", "false" or "null".
std::string_view SentWords(char c);

}  // namespace jsonio
