// How many validations run at once, and how the rest wait their turn. Each
// running validation may hold an outbound connection for its whole
// deadline, so their number is fixed, for the server and for each account,
// far below the descriptors the process keeps in reserve. A challenge
// posted beyond that waits in its account's queue, and the accounts with
// challenges waiting are served in turn, one challenge each, so a challenge
// of an account that has few waits at most about one turn of each busy
// account, however many challenges those hold, and accounts cost nothing
// to make. The queues are bounded: an account may hold only so many, and
// once the server holds its number in all, each account only its share.
// A challenge refused is told how long it is expected to wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace acmeserver {

using steadyTime = std::chrono::steady_clock::time_point;

// One validation asked for: what the task that runs it needs.
struct validationJob {
  std::string account;  // the id of the account that posted the challenge
  std::string chal, az, typ, name, token, keyAuth;
  steadyTime started{};  // set when it is given a slot
};

struct slotLimits {
  size_t running = 32;          // validations running at once
  size_t accountRunning = 8;    // of them, for one account
  size_t waiting = 1000;        // waiting in all, past which each account is held to its share
  size_t accountWaiting = 100;  // waiting for one account (an order's names)
};

// Not locked: the server's lock guards it.
class validationSlots {
 public:
  enum class admit {
    run,          // the caller starts it now
    wait,         // queued in its account's turn
    accountFull,  // the account holds accountWaiting waiting
    shareFull,    // the server holds waiting or more, and the account its share of them
    serverFull,   // the server holds twice waiting: nothing more is queued
  };

  // longest: the most one validation runs (its deadline).
  explicit validationSlots(slotLimits l = {}, std::chrono::nanoseconds longest = std::chrono::seconds(30))
      : limits_(l), longest_(longest), usual_(longest) {}
  validationSlots(const validationSlots&) = delete;
  validationSlots& operator=(const validationSlots&) = delete;

  // Runs the job now, queues it, or refuses it and says why. A job given a
  // slot has its start set.
  admit Offer(validationJob& j, steadyTime now);

  // A validation ended at now: the waiting ones that take the slots free,
  // one of each account in turn, each account within its share of slots.
  std::vector<validationJob> Done(const validationJob& j, steadyTime now);

  // The most an account may hold waiting while the server holds its
  // number: that number shared among the accounts waiting, the asking
  // one counted.
  size_t Share(const std::string& account) const;

  // How long the account is expected to wait before a challenge it posts
  // now is taken: until its first waiting challenge is given a slot (which
  // makes room in its queue), or, with none waiting, until the next slot
  // comes free. Reckoned with every validation taking what validations
  // have lately taken, at most the deadline: slots come free as the
  // running ones reach that time, the waiting ones take them in turn.
  std::chrono::nanoseconds Wait(const std::string& account, steadyTime now) const;

  size_t Running() const { return running_; }
  size_t Waiting() const { return waiting_; }
  size_t AccountRunning(const std::string& account) const { return count(account).running; }
  size_t AccountWaiting(const std::string& account) const { return count(account).queue.size(); }
  // The accounts with challenges waiting.
  size_t Accounts() const { return ring_.size(); }
  const slotLimits& limits() const { return limits_; }

 private:
  struct counts {
    size_t running = 0;
    std::vector<steadyTime> starts;  // of its running ones
    std::deque<validationJob> queue;
  };

  void start(validationJob& j, counts& c, steadyTime now);

  const counts& count(const std::string& account) const;

  // Accounts with nothing running or waiting leave the table.
  void forget(const std::string& account);

  slotLimits limits_;
  std::chrono::nanoseconds longest_;
  std::chrono::nanoseconds usual_;  // what validations have lately taken
  size_t running_ = 0;
  size_t waiting_ = 0;
  std::unordered_map<std::string, counts> accounts_;
  // The accounts with challenges waiting, in their turns; the next turn is
  // the cursor's (the first when it is at the end).
  std::list<std::string> ring_;
  std::list<std::string>::iterator cursor_ = ring_.end();
};

}  // namespace acmeserver
