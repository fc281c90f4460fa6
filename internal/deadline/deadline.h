// A deadline with cancellation, handed down through a long operation (an
// ACME order, a DNS update): every request gets the time left, every wait
// ends early when the deadline passes or the operation is cancelled, and
// the caller learns which by the error's identity.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace deadline {

using Clock = std::chrono::steady_clock;

// The errors of an ended context; compare with Is.
extern const base::Error ErrExpired;    // the time allowed ran out
extern const base::Error ErrCancelled;  // someone called Cancel

class Context {
 public:
  // A context that never ends on its own and cannot be cancelled.
  Context();

  // A context that ends after d, or when parent ends, whichever is first.
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds d);
  // A context that ends when cancelled, or when parent ends.
  static Context WithCancel(const Context& parent);

  // Ends this context and every context made from it with ErrCancelled; a
  // context that has ended already keeps its error.
  void Cancel() const;

  // Absent while the context is live; once ended, ErrExpired or
  // ErrCancelled (the very values, never wrapped).
  base::Error Err() const;

  // When the context expires; nullopt for none.
  std::optional<Clock::time_point> Deadline() const;

  // The time left, at most cap (cap itself when there is no deadline);
  // zero once ended.
  std::chrono::milliseconds Left(std::chrono::milliseconds cap) const;

  // Waits d, or less when the context ends first: then gives Err().
  base::Error Sleep(std::chrono::nanoseconds d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static Context derive(const Context& parent, std::optional<Clock::time_point> at);
  std::shared_ptr<State> s_;  // null for the context that never ends
};

}  // namespace deadline
