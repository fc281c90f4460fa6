// The program's JSON byte form. Everything it writes (replies, files, the
// audit trail) goes through Writer, because the audit trail's hash chain is
// computed over these exact bytes and a decoded line must re-encode to itself:
//   - <, > and & are written as \u003c, \u003e, \u0026; U+2028 and U+2029 as
//     \u2028 and \u2029; " and \ with a backslash; \b \f \n \r \t short;
//     other control characters as \u00XX in lower-case hex;
//   - invalid UTF-8 becomes U+FFFD itself (its three bytes), never an escape;
//   - integers are exact; floats are the shortest text that reads back to the
//     same 64-bit value, plain between 1e-6 and 1e21 and with an exponent
//     (1e+21, 1e-7) outside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/base/error.h"

namespace jsonio {

class Writer {
 public:
  void Null() {
    pre();
    out_ += "null";
  }
  void Bool(bool b) {
    pre();
    out_ += b ? "true" : "false";
  }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Non-finite values cannot be written: the writer records the error and
  // writes null in their place so the output stays well-formed.
  void Float(double v);
  void String(std::string_view s);

  void BeginObject() {
    pre();
    out_ += '{';
    comma_ = false;
  }
  void Key(std::string_view k);
  void EndObject() {
    out_ += '}';
    comma_ = true;
  }
  void BeginArray() {
    pre();
    out_ += '[';
    comma_ = false;
  }
  void EndArray() {
    out_ += ']';
    comma_ = true;
  }

  // A generic value: objects with their keys in ascending byte order, as a
  // decoded map is written; numbers keep the kind they hold (decoded numbers
  // are doubles, see reader.h).
  void Value(const boost::json::value& v);

  // Already-encoded JSON (a raw span kept from a request), written compacted.
  // The text must be valid JSON; empty text is written as null.
  void Raw(std::string_view json);
  // JSON this writer's own kind wrote before (a reply kept encoded),
  // appended as it is: it is in the byte form already.
  void Written(std::string_view json) {
    pre();
    out_.append(json);
  }

  const base::Error& error() const { return err_; }
  std::string& out() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  // Before a value: the comma that separates it from the one before.
  void pre() {
    if (comma_) out_ += ',';
    comma_ = true;
  }

  std::string out_;
  bool comma_ = false;
  base::Error err_;
};

// The float form on its own (used by tests and by callers that print numbers
// that came from decoded JSON). An infinity or NaN, which JSON has no number
// for, is written "null", as Writer::Float writes it (and reports it), so
// that no text of this form is ever an invalid number.
std::string FormatFloat(double v);

// Appends s to out with the escaping above, without the quotes.
void AppendEscaped(std::string& out, std::string_view s);

// Re-lays compact JSON with two-space indentation and a trailing newline,
// the form of the program's documents on disk.
std::string Indent(std::string_view compact);

}  // namespace jsonio
