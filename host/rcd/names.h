// What every service operation passes through: the one service-name rule,
// the guard that keeps the agent from cutting off its own service and the
// ways into the host, and the refusal every tool refuses with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace rcd {

struct Service;

// 1 to 64 bytes of ASCII letters, digits, "_", "." and "-", not beginning
// with "." or "-": the names the agent will ever look up, list or hand to
// service(8).
bool ValidName(std::string_view name);

// ValidName, worded for a tool's caller; absent when the name is good.
base::Error CheckName(std::string_view name);

// A refused change: a stable hyphenated ID beside the sentence for the
// caller. Its error reads "refused: " and the reason; callers find the ID
// with AsRefusal.
struct Refusal {
  std::string ID{};
  std::string Reason{};

  base::Error Err() const;
};

// The refusal inside err, or nullptr.
const Refusal* AsRefusal(const base::Error& err);

// Whether the verb takes a service away: "stop", "restart" or "disable".
bool takesAway(std::string_view verb);

// The agent's own service (Self), which is never stopped, restarted or
// disabled through the agent, and the ways into the host (Lockout), which
// are only with the caller's allowLockout.
struct Guard {
  std::vector<std::string> Self{};
  std::vector<std::string> Lockout{};

  // "self", "lockout" or "" for one name (exact comparison).
  std::string Class(std::string_view name) const;
  // The class of a service by its file name, the name its script declares
  // or its enable variable without "_enable"; self wins over lockout, so a
  // script installed under another file name is still recognised.
  std::string ClassOf(const Service& s) const;
  // The refusal of verb on s, or nothing.
  std::optional<Refusal> Check(const Service& s, std::string_view verb, bool allowLockout) const;
};

}  // namespace rcd
