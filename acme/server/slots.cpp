#include "acme/server/slots.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace acmeserver {

validationSlots::admit validationSlots::Offer(validationJob& j, steadyTime now) {
  counts& c = accounts_[j.account];
  if (running_ < limits_.running && c.running < limits_.accountRunning && c.queue.empty()) {
    start(j, c, now);
    return admit::run;
  }
  admit refused = admit::wait;
  if (c.queue.size() >= limits_.accountWaiting) {
    refused = admit::accountFull;
  } else if (waiting_ >= 2 * limits_.waiting) {
    refused = admit::serverFull;
  } else if (waiting_ >= limits_.waiting && c.queue.size() >= Share(j.account)) {
    refused = admit::shareFull;
  }
  if (refused != admit::wait) {
    forget(j.account);
    return refused;
  }
  // A newcomer takes its turn after every account waiting now.
  if (c.queue.empty()) ring_.insert(cursor_, j.account);
  c.queue.push_back(std::move(j));
  ++waiting_;
  return admit::wait;
}

std::vector<validationJob> validationSlots::Done(const validationJob& j, steadyTime now) {
  auto it = accounts_.find(j.account);
  if (it != accounts_.end() && it->second.running > 0) {
    counts& c = it->second;
    --c.running;
    --running_;
    for (auto s = c.starts.begin(); s != c.starts.end(); ++s) {
      if (*s == j.started) {
        c.starts.erase(s);
        break;
      }
    }
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(now - j.started);
    took = std::clamp(took, std::chrono::nanoseconds(0), longest_);
    // What validations take lately: a quarter of each new one's time.
    usual_ = (usual_ * 3 + took) / 4;
    forget(j.account);
  }
  std::vector<validationJob> out;
  while (running_ < limits_.running && !ring_.empty()) {
    auto pick = ring_.end();
    auto at = cursor_ == ring_.end() ? ring_.begin() : cursor_;
    for (size_t n = 0; n < ring_.size(); ++n) {
      if (accounts_[*at].running < limits_.accountRunning) {
        pick = at;
        break;
      }
      if (++at == ring_.end()) at = ring_.begin();
    }
    if (pick == ring_.end()) break;
    counts& c = accounts_[*pick];
    validationJob next = std::move(c.queue.front());
    c.queue.pop_front();
    --waiting_;
    cursor_ = std::next(pick);
    if (c.queue.empty()) ring_.erase(pick);
    start(next, c, now);
    out.push_back(std::move(next));
  }
  return out;
}

size_t validationSlots::Share(const std::string& account) const {
  auto it = accounts_.find(account);
  const bool waits = it != accounts_.end() && !it->second.queue.empty();
  return std::max<size_t>(1, limits_.waiting / (ring_.size() + (waits ? 0 : 1)));
}

std::chrono::nanoseconds validationSlots::Wait(const std::string& account, steadyTime now) const {
  struct sim {
    size_t running, waiting;
    std::vector<steadyTime> ends;  // of its running ones, soonest first
  };
  std::map<std::string, sim> by;  // only the accounts that matter: running or waiting
  std::multimap<steadyTime, std::string> ends;
  for (const auto& [id, c] : accounts_) {
    if (c.running == 0 && c.queue.empty()) continue;
    sim s{c.running, c.queue.size(), {}};
    // A running one is expected to take what validations usually take,
    // and one that has run longer than that, its whole time.
    for (steadyTime st : c.starts) ends.emplace(st + usual_ > now ? st + usual_ : st + longest_, id);
    by.emplace(id, std::move(s));
  }
  std::vector<std::string> order;  // the turns, from the cursor on
  for (auto it = cursor_ == ring_.end() ? ring_.begin() : cursor_; order.size() < ring_.size();) {
    order.push_back(*it);
    if (++it == ring_.end()) it = ring_.begin();
  }
  const bool queued = by.count(account) && by[account].waiting > 0;
  size_t turn = 0;
  size_t running = running_;
  // Each step hands one slot on; an account's first turn comes within a
  // round of the others, and one held to its share of slots within its
  // own runs' end: past that many steps the model has nothing to add.
  const size_t steps = order.size() + 2 * limits_.running + 2;
  steadyTime t = now;
  for (size_t step = 0; step < steps; ++step) {
    // The slots free now go to the accounts in turn.
    while (running < limits_.running) {
      size_t n = 0;
      for (; n < order.size(); ++n) {
        sim& s = by[order[(turn + n) % order.size()]];
        if (s.waiting > 0 && s.running < limits_.accountRunning) break;
      }
      if (n == order.size()) break;
      const std::string& who = order[(turn + n) % order.size()];
      turn = (turn + n + 1) % order.size();
      if (who == account || !queued) return t - now;
      sim& s = by[who];
      --s.waiting;
      ++s.running;
      ++running;
      ends.emplace(t + usual_, who);
    }
    if (ends.empty()) break;
    auto first = ends.begin();
    t = std::max(t, first->first);
    --by[first->second].running;
    --running;
    ends.erase(first);
  }
  return t - now + usual_;
}

void validationSlots::start(validationJob& j, counts& c, steadyTime now) {
  j.started = now;
  ++running_;
  ++c.running;
  c.starts.push_back(now);
}

const validationSlots::counts& validationSlots::count(const std::string& account) const {
  static const counts none;
  auto it = accounts_.find(account);
  return it == accounts_.end() ? none : it->second;
}

void validationSlots::forget(const std::string& account) {
  auto it = accounts_.find(account);
  if (it != accounts_.end() && it->second.running == 0 && it->second.queue.empty()) accounts_.erase(it);
}

}  // namespace acmeserver
