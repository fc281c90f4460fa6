// What an ACME certificate authority said when it refused, kept as typed
// errors so that the tools can put one line in front of the caller and tell
// a rate limit from other refusals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace acmecert {

inline constexpr std::string_view kErrorPrefix = "urn:ietf:params:acme:error:";

struct Subproblem {
  std::string Type;
  std::string Detail;
  std::string Identifier;  // its value; "" when it names none
};

// A problem document the authority answered with (RFC 7807 with ACME's
// types), carried by the error that failed the request.
struct ProblemDoc {
  int Status = 0;
  std::string Type;  // the full URN
  std::string Detail;
  std::vector<Subproblem> Subproblems;

  // The type without the ACME prefix ("badNonce", "rateLimited").
  std::string ShortType() const;
};

// An order that ended in a failed state while the client waited on it.
struct OrderFailed {
  std::string Status;
};

// An authorization the authority could not validate.
struct AuthorizationFailed {
  std::string Identifier;
  std::string Text;  // what the authority said of its challenges
};

base::Error ProblemError(ProblemDoc p);
base::Error OrderError(std::string status);
base::Error AuthorizationError(std::string identifier, std::string text);

struct ProblemText {
  std::string Line;
  bool RateLimited = false;
};

// One line for the caller: the authority's refusal with its subproblems, a
// failed order, a failed validation, or the error's own text; at most about
// 400 bytes a part, never a line feed.
ProblemText Problem(const base::Error& err);

// Line feeds made spaces; over 400 bytes cut to 400 and "..." added.
std::string bounded(std::string_view text);

}  // namespace acmecert
