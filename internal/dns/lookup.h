// Looking names up as a chain of steps on the caller's event loop: the
// questions are asked of the name servers directly, so any number of
// lookups wait at once without a thread each, and one that never gets an
// answer holds nothing but its own socket until its own deadline. The
// system's resolver is not used: it answers from threads of its own, a few
// at a time, so one name that never answers would hold up every lookup
// behind it, and it cannot be held to a deadline. LookupHost (resolver.h)
// runs these same steps on a loop of its own.
//
// Each server ("address", port 53, or "address:port") is asked in turn,
// within 5 seconds and the deadline; every question goes out at once over
// one socket connected to the server, so only its answers are heard and a
// server that refuses is passed at once, and an answer cut short is asked
// again over TCP. While some server of a round gave no answer at all and
// time is left, the servers are asked again (a datagram may have been
// lost): a lookup that gets no answer ends at its deadline, and no sooner.
// A name a server says does not exist ends the lookup with an error that
// wraps ErrNoSuchHost; a server that answers with another error code is
// passed for the next.
//
// The lookup's socket is an outbound connection of the process: it takes a
// place in the descriptor budget (fdbudget) before it exists and gives it
// back once closed, waiting for one within the deadline when none is free.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "internal/base/error.h"
#include "internal/dns/message.h"
#include "internal/dns/resolver.h"

namespace dns {

// Where a lookup runs, until when, and in whose place.
struct Loop {
  // Every step runs here, and done is called from here.
  boost::asio::any_io_executor ex;
  Deadline deadline;
  // Whether the caller holds a place in the descriptor budget for the
  // lookup's socket (a fetch whose own connection is made only after the
  // lookup ends); else the lookup takes its own.
  bool placed = false;
};

// A lookup under way.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  // One server's replies, one per question in the questions' order, come
  // to values (addresses, TXT strings) added to the found.
  using Values = std::function<void(const Message& reply, std::vector<std::string>& found)>;
  using Found = std::function<void(base::Result<std::vector<std::string>>)>;

  Lookup(const Loop& loop, std::vector<std::string> servers, std::string name, std::vector<uint16_t> types,
         Values values, Found done);
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  void Start();
  // Ends the lookup at once: done is called with err, unless it was called
  // already (from the loop's thread).
  void Cancel(base::Error err);

  struct state;

 private:
  std::unique_ptr<state> s_;
};

// The addresses of name in canonical text, IPv4 before IPv6: an address
// itself, else the hosts file's (from there alone when it has the name),
// else the servers' A and AAAA records, both asked over one socket. A name
// that exists without addresses gives an empty list. done is called once;
// at once, with nothing returned, when no server is asked.
std::shared_ptr<Lookup> LookupAddrs(const Loop& loop, const ResolverConfig& cfg, std::string name,
                                    Lookup::Found done);

// The TXT records of name, each one value (its strings joined), from the
// servers given.
std::shared_ptr<Lookup> LookupTXT(const Loop& loop, std::vector<std::string> servers, std::string name,
                                  Lookup::Found done);

}  // namespace dns
