/*
 * Turns the text of one rc.d script into a meta without running it. readMeta parses the bytes as
 * rc.conf-style assignments, takes the first value of each declaration and passes it through
 * expand, which fills in the service name. A value that still needs a shell is not used, and for
 * name, rcvar and pidfile a note says so. Once rcvar is known, fallback searches the raw text for
 * its default.
 */
#include "host/rcd/internal.h"
#include "internal/base/text.h"

namespace rcd {

namespace {

bool identByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Only the first assignment of each declaration counts, as rc.subr reads the
// script top down and the later ones usually sit in functions.
const rcconf::Value* first(const std::vector<rcconf::Value>& all) {
  // The pointer leads into the caller's vector, which is why readMeta keeps that vector alive in
  // the same if statement.
  return all.empty() ? nullptr : &all.front();
}

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// A ports script's own default, from a line ": ${foo_enable:=NO}" (or "=").
std::optional<std::string> fallback(std::string_view bytes, const std::string& rcvar) {
  const std::string lead = ": ${" + rcvar;
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t nl = bytes.find('\n', start);
    std::string_view line =
        bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // After the last line start goes one past the end, which ends the loop; a plain size() would
    // pass the test again.
    start = nl == std::string_view::npos ? bytes.size() + 1 : nl + 1;
    line = base::TrimSpace(line);
    if (line.substr(0, lead.size()) != lead) continue;
    std::string_view rest = line.substr(lead.size());
    if (rest.substr(0, 2) == ":=") {
      rest.remove_prefix(2);
    } else if (rest.substr(0, 1) == "=") {
      rest.remove_prefix(1);
    } else {
      // A longer variable shares the prefix: with foo_enable, the line ": ${foo_enable_x:=NO}"
      // leaves "_x:=NO}" and is passed over.
      continue;
    }
    size_t close = rest.find('}');
    if (close == std::string_view::npos) continue;
    std::string_view def = trimQuotes(rest.substr(0, close));
    // A default that needs the shell ends the search with no answer; later lines are not tried.
    if (def.find_first_of("$`\\") != std::string_view::npos) return std::nullopt;
    return std::string(def);
  }
  return std::nullopt;
}

}  // namespace

// Works in two passes, ${name} first and then $name. With name "sshd", "/var/run/${name}.pid"
// becomes "/var/run/sshd.pid" and is clean, while "$name_x" stays as it is, because "_" continues
// the identifier, and its "$" makes clean false.
std::string expand(std::string_view text, std::string_view name, bool& clean) {
  std::string braced;
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, 7) == "${name}") {
      braced += name;
      i += 7;
    } else {
      braced += text[i++];
    }
  }
  std::string out;
  for (size_t i = 0; i < braced.size();) {
    if (braced.compare(i, 5, "$name") == 0 && (i + 5 == braced.size() || !identByte(braced[i + 5]))) {
      out += name;
      i += 5;
    } else {
      out += braced[i++];
    }
  }
  clean = out.find_first_of("$`\\") == std::string::npos;
  return out;
}

meta readMeta(const std::string& file, std::string_view bytes) {
  meta m;
  m.name = file;
  auto parsed = rcconf::Parse(bytes);
  if (!parsed) {
    m.unreadable = true;
    m.note("the script could not be read: " + parsed.error().Text());
    return m;
  }
  const rcconf::File& f = *parsed;
  bool clean = false;

  // The name has to be settled before the rest, since desc, rcvar and pidfile are expanded with
  // m.name. Until then m.name is the file name, which also stays when the declared one is
  // rejected.
  if (auto all = f.All("name"); const auto* v = first(all)) {
    std::string n = expand(v->Text, m.name, clean);
    if (clean && rcconf::ValidName(n)) {
      m.name = n;
    } else {
      m.note("the script computes its name; its file name is used");
    }
  }
  if (auto all = f.All("desc"); const auto* v = first(all)) {
    std::string d = expand(v->Text, m.name, clean);
    if (clean) m.description = d;
  }
  if (auto all = f.All("rcvar"); const auto* v = first(all)) {
    // The old forms that asked rc.subr's set_rcvar for name_enable.
    if (v->Text == "`set_rcvar`" || v->Text == "$(set_rcvar)") {
      m.rcvar = m.name + "_enable";
    } else {
      std::string r = expand(v->Text, m.name, clean);
      if (clean && rcconf::ValidName(r)) {
        m.rcvar = r;
      } else if (!(clean && r.empty())) {
        // An rcvar that is plainly empty declares that there is none, so it gets no note.
        m.note("the script computes its rcvar; whether it is enabled was not read");
      }
    }
  }
  if (auto all = f.All("pidfile"); const auto* v = first(all)) {
    std::string p = expand(v->Text, m.name, clean);
    // An empty or relative path is dropped with the same note as a computed one.
    if (clean && !p.empty() && p[0] == '/') {
      m.pidfile = p;
    } else {
      m.note("the script computes its pidfile; whether it is running was not read");
    }
  }
  if (!m.rcvar.empty()) m.fallback = fallback(bytes, m.rcvar);
  return m;
}

}  // namespace rcd
