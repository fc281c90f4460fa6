/*
 * Judges service names and refuses changes that would cut the host or the agent off. Check lets
 * through verbs that take nothing away, then asks ClassOf, which puts three names of the service
 * through Class, and turns the resulting class into a Refusal. That refusal travels as the payload
 * of the error made by Err, and AsRefusal finds it again.
 */
#include <fmt/format.h>

#include "host/rcd/rcd.h"
#include "internal/base/text.h"

namespace rcd {

bool ValidName(std::string_view name) {
  // The empty test comes first because name[0] is read after it. The first byte has its own test
  // since "." and "-" are allowed further on: "foo.bar" passes, ".hidden" does not.
  if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Error CheckName(std::string_view name) {
  if (name.empty()) return base::Error::New("name: which service? Take a name from host.service_list");
  if (!ValidName(name)) {
    return base::Error::New(fmt::format("name: {} is not a service name; take one from host.service_list",
                                        base::QuoteN(name, 80)));
  }
  return {};
}

base::Error Refusal::Err() const { return base::Error::WithPayload(*this, "refused: " + Reason); }

const Refusal* AsRefusal(const base::Error& err) { return err.As<Refusal>(); }

bool takesAway(std::string_view verb) { return verb == "stop" || verb == "restart" || verb == "disable"; }

std::string Guard::Class(std::string_view name) const {
  // Self is searched before Lockout, so a name in both lists is "self".
  for (const auto& s : Self) {
    if (s == name) return "self";
  }
  for (const auto& s : Lockout) {
    if (s == name) return "lockout";
  }
  return "";
}

std::string Guard::ClassOf(const Service& s) const {
  std::string_view rcvar = s.Rcvar;
  constexpr std::string_view kEnable = "_enable";
  // "sshd_enable" is compared as "sshd"; a variable without the ending is compared whole.
  if (rcvar.size() >= kEnable.size() && rcvar.substr(rcvar.size() - kEnable.size()) == kEnable) {
    rcvar.remove_suffix(kEnable.size());
  }
  const std::string classes[] = {Class(s.Name), Class(s.ScriptName), Class(rcvar)};
  std::string out;
  for (const auto& c : classes) {
    // "self" settles it at once, while "lockout" is held back because a later name may still be
    // "self".
    if (c == "self") return c;
    if (c == "lockout") out = c;
  }
  return out;
}

std::optional<Refusal> Guard::Check(const Service& s, std::string_view verb, bool allowLockout) const {
  if (!takesAway(verb)) return std::nullopt;
  std::string cls = ClassOf(s);
  if (cls == "self") {
    return Refusal{
        "protected-self",
        fmt::format("{} is this agent's own service, and to {} it would end the process answering this "
                    "call with nothing left to bring it back. This is refused whatever arguments are "
                    "given; do it from the console or over ssh",
                    s.Name, verb)};
  }
  // allowLockout is read after the "self" case has returned, so it cannot lift that refusal.
  if (cls == "lockout" && !allowLockout) {
    return Refusal{
        "protected-lockout",
        fmt::format("{} is one of the ways into this host, and to {} it can leave the machine unreachable "
                    "if anything goes wrong. Pass allowLockout: true to say you accept that",
                    s.Name, verb)};
  }
  return std::nullopt;
}

}  // namespace rcd
