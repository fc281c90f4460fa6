// How many validations run at once, and how many wait for their turn. Each
// running validation may hold an outbound connection for its whole
// deadline, so their number is fixed, for the server and for each account,
// far below the descriptors the process keeps in reserve; a challenge
// posted beyond that waits in a queue that is bounded too, and one posted
// when the queue is full is refused, to be asked for again later.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace acmeserver {

// One validation asked for: what the task that runs it needs.
struct validationJob {
  std::string account;  // the id of the account that posted the challenge
  std::string chal, az, typ, name, token, keyAuth;
};

struct slotLimits {
  size_t running = 32;         // validations running at once
  size_t accountRunning = 8;   // of them, for one account
  size_t waiting = 1000;       // validations waiting for a slot
  size_t accountWaiting = 100; // of them, for one account (an order's names)
};

// Not locked: the server's lock guards it.
class validationSlots {
 public:
  enum class admit { run, wait, accountFull, serverFull };

  explicit validationSlots(slotLimits l = {}) : limits_(l) {}

  // Runs the job now (the caller starts it), queues it, or refuses it and
  // says whose limit refused it.
  admit Offer(validationJob j) {
    counts& c = accounts_[j.account];
    if (running_ < limits_.running && c.running < limits_.accountRunning) {
      ++running_;
      ++c.running;
      return admit::run;
    }
    if (c.waiting >= limits_.accountWaiting) return forget(j.account, admit::accountFull);
    if (waiting_.size() >= limits_.waiting) return forget(j.account, admit::serverFull);
    ++c.waiting;
    waiting_.push_back(std::move(j));
    return admit::wait;
  }

  // A validation of the account ended: gives the waiting ones that run in
  // the slots it and others left, oldest first, each account within its
  // share.
  std::vector<validationJob> Done(const std::string& account) {
    if (auto it = accounts_.find(account); it != accounts_.end() && it->second.running > 0) {
      --it->second.running;
      --running_;
      forget(account, admit::run);
    }
    std::vector<validationJob> start;
    for (auto it = waiting_.begin(); it != waiting_.end() && running_ < limits_.running;) {
      counts& c = accounts_[it->account];
      if (c.running >= limits_.accountRunning) {
        ++it;
        continue;
      }
      ++running_;
      ++c.running;
      --c.waiting;
      start.push_back(std::move(*it));
      it = waiting_.erase(it);
    }
    return start;
  }

  size_t Running() const { return running_; }
  size_t Waiting() const { return waiting_.size(); }
  const slotLimits& limits() const { return limits_; }

 private:
  struct counts {
    size_t running = 0, waiting = 0;
  };
  // Accounts with nothing running or waiting leave the table.
  admit forget(const std::string& account, admit a) {
    auto it = accounts_.find(account);
    if (it != accounts_.end() && it->second.running == 0 && it->second.waiting == 0) accounts_.erase(it);
    return a;
  }

  slotLimits limits_;
  size_t running_ = 0;
  std::deque<validationJob> waiting_;
  std::unordered_map<std::string, counts> accounts_;
};

}  // namespace acmeserver
