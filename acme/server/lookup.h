// Looking names up for a validation: questions asked of the name servers
// directly, as a chain of steps on the task loop, so any number of lookups
// wait at once without a thread each and one that never gets an answer
// holds nothing but its own socket until its own deadline. The system's
// resolver is not used: it answers from threads of its own, a few at a time
// (one per task loop), so one name that never answers would hold up every
// lookup behind it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acme/server/server.h"
#include "internal/base/error.h"
#include "internal/dns/message.h"
#include "internal/dns/resolver.h"

namespace acmeserver {

// Questions about one name, asked of each server (as resolv.conf names one:
// "address", port 53, or "address:port") in turn, within 5 seconds each and
// the deadline; every question goes out at once over one socket, and an
// answer cut short is asked again over TCP. While some server of a round
// gave no answer at all and time is left, the servers are asked again (a
// datagram may have been lost): a lookup that gets no answer ends at its
// deadline, and no sooner. judge is given one server's
// replies, one per question in the questions' order, and says whether they
// end the lookup (with no error, or with the lookup's error), or why the
// next server is asked. done is called once: with the error judge ended
// the lookup with, or, when no server ended it, with the last server's why;
// never after Cancel.
class nameSteps;

class NameQuery : public std::enable_shared_from_this<NameQuery> {
 public:
  struct Verdict {
    bool ends = false;
    base::Error err;  // ends: the lookup's error, if any; else why this server did not do
  };
  using Judge = std::function<Verdict(const std::string& server, const std::vector<dns::Message>& replies)>;
  using Done = std::function<void(base::Error)>;

  NameQuery(Executor ex, std::chrono::steady_clock::time_point deadline, std::vector<std::string> servers,
            std::string name, std::vector<uint16_t> types, Judge judge, Done done);
  ~NameQuery();

  void Start();
  // Ends the lookup at once with err (from the loop's thread).
  void Cancel(base::Error err);

 private:
  friend class nameSteps;
  struct state;
  std::unique_ptr<state> s_;
};

// The addresses of name in canonical text, IPv4 before IPv6: an address
// itself, else the hosts file's (from there alone when it has the name),
// else the servers' A and AAAA records, both asked over one socket. A name
// the servers say does not exist fails with "lookup <name> on <server>: no
// such host"; one that exists without addresses gives an empty list.
using AddrsFound = std::function<void(base::Result<std::vector<std::string>>)>;
std::shared_ptr<NameQuery> LookupAddrs(const Task& t, const dns::ResolverConfig& cfg, std::string name,
                                       AddrsFound done);

}  // namespace acmeserver
