/*
 * Turns the text of an rc.conf into lines plus an index of the assignments found in them, without
 * running any shell code, and turns it back into the same bytes. Parse splits the text and lets
 * scan, with quoted for quoted values, record where each assignment starts and what surrounds its
 * value. Lookup and All read that index; Set changes a line and its index entry together, and
 * Bytes joins the lines again. A value is marked literal only if its text can be taken as written,
 * and Set refuses to replace one that is not.
 */
#include <fmt/format.h>

#include "host/rcconf/rcconf.h"
#include "internal/base/text.h"

namespace rcconf {

namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The characters a bare word of the shell can hold without any of them
// meaning something to it.
bool plain(char c) {
  // Parse uses this to accept bare values and Set to accept new ones, so a character added here
  // must be harmless both unquoted and inside double quotes.
  if (isLetter(c) || isDigit(c)) return true;
  switch (c) {
    case '_':
    case '.':
    case '/':
    case ':':
    case '@':
    case '%':
    case '+':
    case ',':
    case '-':
      return true;
    default:
      return false;
  }
}

// The length of the variable name at the start of s.
size_t identLen(std::string_view s) {
  // A digit counts only after the first character: "a1=" gives 2, "1x" gives 0.
  size_t n = 0;
  while (n < s.size() && (isLetter(s[n]) || s[n] == '_' || (n > 0 && isDigit(s[n])))) ++n;
  return n;
}

// Where the quote q that closes a value opened before s stands, or npos.
// Inside double quotes a backslash hides the character after it.
size_t closing(std::string_view s, char q) {
  // For a\"b" the backslash at 1 skips the quote at 2, and the answer is 4. Within single quotes a
  // backslash is an ordinary character.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == q) return i;
    if (q == '"' && s[i] == '\\') ++i;
  }
  return std::string_view::npos;
}

// The carriage return counts as a blank so that a CRLF ending lands in the tail, which Set writes
// back.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Whether what follows a value on its line is nothing to the shell: blanks,
// or a comment that a blank separates from the value (FOO=bar#x is one word).
bool isComment(std::string_view tail) {
  size_t n = 0;
  while (n < tail.size() && isBlank(tail[n])) ++n;
  if (n == tail.size()) return true;
  return tail[n] == '#' && n > 0;
}

bool computedChars(std::string_view s) { return s.find_first_of("$`\\") != std::string_view::npos; }

}  // namespace

const base::Error ErrComputed = base::Error::New("the value is computed by the shell");

Answer YesNo(std::string_view text) {
  std::string s = base::LowerASCII(text);
  if (s == "yes" || s == "true" || s == "on" || s == "1") return Answer::kYes;
  if (s == "no" || s == "false" || s == "off" || s == "0") return Answer::kNo;
  return Answer::kNeither;
}

bool ValidName(std::string_view name) { return !name.empty() && identLen(name) == name.size(); }

base::Result<File> Parse(std::string_view text) {
  if (text.size() > kMaxBytes) {
    return base::Error::New(
        fmt::format("rc.conf: {} bytes is more than the {} this reads", text.size(), kMaxBytes));
  }
  if (text.find('\0') != std::string_view::npos) {
    return base::Error::New("rc.conf: the file contains a NUL byte; it is not text");
  }
  File f;
  if (text.empty()) return f;
  // The last newline is remembered and cut off, or the split below would yield an extra empty
  // line. "\n" becomes one empty line with final_ set.
  if (text.back() == '\n') {
    f.final_ = true;
    text.remove_suffix(1);
  }
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      f.lines_.emplace_back(text.substr(start));
      break;
    }
    f.lines_.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // scan returns the last line it used, so the lines inside a quoted value are skipped.
  for (size_t i = 0; i < f.lines_.size(); i = f.scan(i) + 1) {
  }
  return f;
}

size_t File::scan(size_t i) {
  std::string_view line = lines_[i];
  size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  std::string_view rest = line.substr(at);
  if (rest.empty() || rest == "\r" || rest.front() == '#') return i;
  size_t n = identLen(rest);
  // Anything else, such as "FOO =bar", "FOO+=x" or "export FOO", is noted as shell logic and kept
  // as it is.
  if (n == 0 || n == rest.size() || rest[n] != '=') {
    logic_ = true;
    return i;
  }
  assignment a;
  a.name = std::string(rest.substr(0, n));
  a.first = i;
  a.value.Line = static_cast<int>(i) + 1;
  a.indent = std::string(line.substr(0, at));
  size_t valueAt = at + n + 1;
  std::string_view value = line.substr(valueAt);
  size_t last = i;
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
    last = quoted(i, valueAt, a);
  } else {
    // "a  #b" gives the literal a with the tail "  #b". In "a#b" the run stops at the hash with no
    // blank before it, so the whole word becomes the text and is not literal.
    size_t run = 0;
    while (run < value.size() && plain(value[run])) ++run;
    std::string_view tail = value.substr(run);
    if (isComment(tail)) {
      a.value.Text = std::string(value.substr(0, run));
      a.tail = std::string(tail);
      a.value.Literal = true;
    } else {
      size_t end = value.size();
      while (end > 0 && isBlank(value[end - 1])) --end;
      a.value.Text = std::string(value.substr(0, end));
      a.tail = std::string(value.substr(end));
    }
  }
  assigns_.push_back(std::move(a));
  return last;
}

size_t File::quoted(size_t i, size_t valueAt, assignment& a) {
  std::string_view line = lines_[i];
  const char q = line[valueAt];
  std::string_view rest = line.substr(valueAt + 1);
  if (size_t end = closing(rest, q); end != std::string_view::npos) {
    a.value.Text = std::string(rest.substr(0, end));
    a.tail = std::string(rest.substr(end + 1));
    // Both conditions matter: "a"b goes on after the quote, and "$x" is expanded by the shell,
    // while '$x' is not.
    a.value.Literal = isComment(a.tail) && (q == '\'' || !computedChars(a.value.Text));
    return i;
  }
  // The value goes on over the following lines, which are part of it and
  // never assignments of their own.
  a.value.Text = std::string(rest);
  // Literal is left unset on this path, so Set refuses such a value; it rewrites a single line and
  // would leave the rest of the value behind.
  for (size_t j = i + 1; j < lines_.size(); ++j) {
    std::string_view next = lines_[j];
    a.value.Text += '\n';
    if (size_t end = closing(next, q); end != std::string_view::npos) {
      a.value.Text += next.substr(0, end);
      return j;
    }
    a.value.Text += next;
  }
  logic_ = true;
  // Set must not append after this point, because the new line would fall inside the quotes.
  open_ = true;
  return lines_.size() - 1;
}

std::optional<Value> File::Lookup(std::string_view name) const {
  // Searched from the end, since a later assignment overrides an earlier one in the shell.
  for (auto it = assigns_.rbegin(); it != assigns_.rend(); ++it) {
    if (it->name == name) return it->value;
  }
  return std::nullopt;
}

std::vector<Value> File::All(std::string_view name) const {
  std::vector<Value> out;
  for (const auto& a : assigns_) {
    if (a.name == name) out.push_back(a.value);
  }
  return out;
}

// Every refusal comes before the first change, so a failed Set leaves the model as it was.
base::Error File::Set(std::string_view name, std::string_view value) {
  if (!ValidName(name))
    return base::Error::New(fmt::format("rc.conf: {} is not a variable name", base::Quote(name)));
  for (char c : value) {
    if (!plain(c) && c != ' ') {
      return base::Error::New(fmt::format("rc.conf: {}: the value contains {}, which this does not write",
                                          name, base::QuoteRune(static_cast<unsigned char>(c))));
    }
  }
  std::string line = fmt::format("{}=\"{}\"", name, value);
  for (auto it = assigns_.rbegin(); it != assigns_.rend(); ++it) {
    if (it->name != name) continue;
    // Only the last assignment is considered. After x=1 and x="$y" the call is refused, as
    // changing the first would have no effect.
    if (!it->value.Literal) {
      return base::Fail("rc.conf: {} on line {}: {}; edit it by hand", name, it->value.Line,
                          base::Cause(ErrComputed));
    }
    // Indent and tail are put back around the new text, so a trailing comment or carriage return
    // survives; the old quoting does not.
    lines_[it->first] = it->indent + line + it->tail;
    it->value.Text = std::string(value);
    return {};
  }
  if (open_) {
    return base::Error::New(fmt::format(
        "rc.conf: the file ends inside a quoted value that is never closed, so a line added for {} would "
        "be part of that value; close the quote by hand",
        name));
  }
  lines_.push_back(std::move(line));
  // An appended line ends in a newline even if the file did not: a=1 becomes two complete lines.
  final_ = true;
  assignment a;
  a.name = std::string(name);
  a.first = lines_.size() - 1;
  a.value = Value{std::string(value), true, static_cast<int>(lines_.size())};
  assigns_.push_back(std::move(a));
  return {};
}

std::string File::Bytes() const {
  std::string out;
  // No lines at all means an empty file; a file holding just a newline has one empty line and
  // takes the path below.
  if (lines_.empty()) return out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  if (final_) out += '\n';
  return out;
}

}  // namespace rcconf
