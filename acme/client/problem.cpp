/*
 * Turns refusals by the CA into errors that carry typed payloads, and later turns such errors into
 * one line for the caller. The three builders put a struct inside the error beside its text;
 * Problem asks for those structs in turn and falls back to the plain text when it finds none. The
 * CA's detail texts pass through bounded on both paths.
 */
#include "acme/client/problem.h"

#include <fmt/format.h>

namespace acmecert {

std::string ProblemDoc::ShortType() const {
  std::string_view t = Type;
  if (t.starts_with(kErrorPrefix)) t.remove_prefix(kErrorPrefix.size());
  return std::string(t);
}

base::Error ProblemError(ProblemDoc p) {
  // Formatted before p is moved into the payload, which keeps the full Detail.
  std::string text = fmt::format("the CA answered {} {}: {}", p.Status, p.Type, bounded(p.Detail));
  return base::Error::WithPayload(std::move(p), std::move(text));
}

base::Error OrderError(std::string status) {
  std::string text = fmt::format("the order ended {} at the CA", status);
  return base::Error::WithPayload(OrderFailed{std::move(status)}, std::move(text));
}

base::Error AuthorizationError(std::string identifier, std::string text) {
  std::string line = fmt::format("the CA could not validate {}: {}", identifier, bounded(text));
  return base::Error::WithPayload(AuthorizationFailed{std::move(identifier), std::move(text)},
                                  std::move(line));
}

std::string bounded(std::string_view text) {
  constexpr size_t kMax = 400;
  std::string out(text.substr(0, kMax));
  for (auto& c : out) {
    if (c == '\n') c = ' ';
  }
  // A text of 401 bytes comes out as 403: 400 kept and three dots.
  if (text.size() > kMax) out += "...";
  return out;
}

ProblemText Problem(const base::Error& err) {
  if (const auto* p = err.As<ProblemDoc>()) {
    std::string shortType = p->ShortType();
    // Either sign is enough: a 403 of type rateLimited counts, and so does a 429 of another type.
    bool limited = shortType == "rateLimited" || p->Status == 429;
    std::string line = fmt::format("the CA refused ({} {}): {}", p->Status, shortType, bounded(p->Detail));
    for (const auto& sub : p->Subproblems) {
      if (sub.Identifier.empty()) {
        line += "; " + bounded(sub.Detail);
      } else {
        line += fmt::format("; {}: {}", sub.Identifier, bounded(sub.Detail));
      }
    }
    if (limited) line += " -- a rate limit: nothing is retried; wait for it to pass";
    return {line, limited};
  }
  if (const auto* o = err.As<OrderFailed>())
    return {fmt::format("the order ended {} at the CA", o->Status), false};
  if (const auto* a = err.As<AuthorizationFailed>()) {
    return {fmt::format("the CA could not validate {}: {}", a->Identifier, bounded(a->Text)), false};
  }
  return {bounded(err.Text()), false};
}

}  // namespace acmecert
