#include "internal/dns/lookup.h"

#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "internal/dns/testing/nameserver.h"
#include "internal/dns/update.h"
#include "internal/fdbudget/budget.h"
#include "internal/fdbudget/testing/spend.h"

namespace dns {
namespace {

using dnstest::FakeDNS;
using Clock = std::chrono::steady_clock;
using Got = std::optional<base::Result<std::vector<std::string>>>;

// Every place outbound connections may take from the process's budget,
// held until the holder goes.
std::vector<fdbudget::Token> spendThePlaces() {
  return fdbudget::testing::SpendAll(fdbudget::Process(), fdbudget::Use::kFetch);
}

// The error's text with the time a wait was given shown as "T": a deadline
// set a moment before the wait began leaves it less, on a loaded machine
// none at all.
std::string timeHidden(const std::string& text) {
  return std::regex_replace(text, std::regex("within ([0-9]+ms|0s)"), "within T");
}

Lookup::Found into(Got& got) {
  return [&got](base::Result<std::vector<std::string>> r) { got = std::move(r); };
}

TEST(LookupTXT, EachRecordIsOneValue) {
  FakeDNS ns;
  struct Row {
    std::string name;
    std::vector<std::string> want;
    std::string error;
  } rows[] = {
      {"_acme-challenge.box.test", {"other", "onetwo"}, ""},
      {"big.test", {"v=1"}, ""},  // cut short over UDP, whole over TCP
      {"noaddr.test", {}, ""},
      {"nothing.test", {}, "lookup nothing.test on " + ns.addr() + ": no such host"},
  };
  for (const Row& r : rows) {
    boost::asio::io_context ctx;
    Got got;
    LookupTXT(Loop{ctx.get_executor(), Clock::now() + std::chrono::seconds(30)}, {ns.addr()}, r.name,
              into(got));
    ctx.run();
    ASSERT_TRUE(got) << r.name;
    if (r.error.empty()) {
      ASSERT_TRUE(*got) << r.name << ": " << got->error().Text();
      EXPECT_EQ(**got, r.want) << r.name;
    } else {
      ASSERT_FALSE(*got) << r.name;
      EXPECT_EQ(got->error().Text(), r.error);
      EXPECT_TRUE(got->error().Is(ErrNoSuchHost));
    }
  }
}

// A server that answers with an error code, or where nothing listens, is
// passed for the next at once: the lookup is answered well within the
// 5 seconds a silent server is given, and the failure names the code.
TEST(LookupAddrs, AServerThatRefusesIsPassedAtOnce) {
  FakeDNS failing(FakeDNS::Mode::kServFail);
  FakeDNS good;
  std::string closed;
  {
    boost::asio::io_context ctx;
    boost::asio::ip::udp::socket s(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = "127.0.0.1:" + std::to_string(s.local_endpoint().port());
  }
  boost::asio::io_context ctx;
  Got got, onlyFailing;
  const auto within = Clock::now() + std::chrono::seconds(3);
  LookupAddrs(Loop{ctx.get_executor(), within}, ResolverConfig{{closed, failing.addr(), good.addr()}, ""},
              "box.test", into(got));
  LookupAddrs(Loop{ctx.get_executor(), within}, ResolverConfig{{failing.addr()}, ""}, "box.test",
              into(onlyFailing));
  ctx.run();
  ASSERT_TRUE(got && onlyFailing);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(**got, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
  ASSERT_FALSE(*onlyFailing);
  EXPECT_EQ(onlyFailing->error().Text(),
            "lookup box.test on " + failing.addr() + ": the server answered with code 2");
}

// A name whose lookup never gets an answer holds only its own lookup: 24
// such lookups are all waiting at the name server (both questions of each
// heard) when an honest one starts on the same loop, and the honest one is
// answered while every one of the 24 still waits (nothing ends those but
// their deadline, ten minutes off).
TEST(LookupAddrs, ANameThatNeverAnswersHoldsOnlyItsOwnLookup) {
  FakeDNS ns;
  ns.AddA("honest.lan", {"127.0.0.1"});
  const ResolverConfig cfg{{ns.addr()}, ""};
  boost::asio::io_context ctx;
  const Loop loop{ctx.get_executor(), Clock::now() + std::chrono::minutes(10)};
  std::vector<Got> stuck(24);
  std::vector<std::shared_ptr<Lookup>> lookups;
  for (size_t i = 0; i < stuck.size(); ++i) {
    ns.Silence(fmt::format("stuck{}.lan", i));
    lookups.push_back(LookupAddrs(loop, cfg, fmt::format("stuck{}.lan", i), into(stuck[i])));
  }
  Got honest;
  // The loop runs on a thread of its own while this one waits for the name
  // server to have heard every question; the honest lookup is then started
  // on the loop, and its answer ends the others, and so the loop.
  std::thread running([&] { ctx.run(); });
  const bool allAsked =
      ns.AwaitAsked([&](const std::vector<std::string>& asked) { return asked.size() >= 2 * stuck.size(); },
                    std::chrono::minutes(1));
  boost::asio::post(ctx, [&] {
    LookupAddrs(loop, cfg, "honest.lan", [&](base::Result<std::vector<std::string>> r) {
      honest = std::move(r);
      for (const auto& l : lookups) l->Cancel(base::Error::New("the honest one was answered first"));
    });
  });
  running.join();
  ASSERT_TRUE(allAsked) << "the 24 lookups never reached the name server";
  ASSERT_TRUE(honest);
  ASSERT_TRUE(*honest) << honest->error().Text();
  EXPECT_EQ(**honest, std::vector<std::string>{"127.0.0.1"});
  for (const Got& g : stuck) {
    ASSERT_TRUE(g);
    ASSERT_FALSE(*g);
    EXPECT_EQ(g->error().Text(), "the honest one was answered first");
  }
  EXPECT_EQ(fdbudget::Process().Held(fdbudget::Use::kFetch), 0u);
}

// A lookup's socket takes a place in the process's descriptor budget: while
// none is free it waits, within its deadline, and asks nothing; a place
// given back in time lets it go on; and its place goes back when it ends,
// whether answered or cancelled.
TEST(Lookup, TakesAPlaceInTheDescriptorBudget) {
  FakeDNS ns;
  fdbudget::Budget& b = fdbudget::Process();
  ASSERT_EQ(b.Held(fdbudget::Use::kFetch), 0u);
  auto all = spendThePlaces();
  {
    boost::asio::io_context ctx;
    Got got;
    LookupTXT(Loop{ctx.get_executor(), Clock::now() + std::chrono::milliseconds(300)}, {ns.addr()},
              "_acme-challenge.box.test", into(got));
    ctx.run();
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(timeHidden(got->error().Text()),
              "lookup _acme-challenge.box.test: no descriptor came free within T: the process's descriptor "
              "budget is spent on other connections");
    EXPECT_TRUE(got->error().Is(fdbudget::ErrSpent));
    EXPECT_TRUE(ns.Asked().empty());
  }
  {
    // The same through the lookup that waits on the calling thread.
    auto got = LookupHost(ResolverConfig{{ns.addr()}, ""}, "box.test",
                          Clock::now() + std::chrono::milliseconds(100));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(fdbudget::ErrSpent)) << got.error().Text();
    EXPECT_TRUE(ns.Asked().empty());
  }
  {
    // A caller that holds a place for the lookup lends it.
    boost::asio::io_context ctx;
    Got got;
    LookupAddrs(Loop{ctx.get_executor(), Clock::now() + std::chrono::seconds(30), true},
                ResolverConfig{{ns.addr()}, ""}, "box.test", into(got));
    ctx.run();
    ASSERT_TRUE(got && *got) << got->error().Text();
    EXPECT_EQ(b.Held(fdbudget::Use::kFetch), all.size());
  }
  boost::asio::io_context ctx;
  Got got;
  boost::asio::steady_timer later(ctx, std::chrono::milliseconds(100));
  later.async_wait([&](boost::system::error_code) { all.pop_back(); });
  LookupAddrs(Loop{ctx.get_executor(), Clock::now() + std::chrono::seconds(30)},
              ResolverConfig{{ns.addr()}, ""}, "box.test", into(got));
  ctx.run();
  ASSERT_TRUE(got && *got) << got->error().Text();
  EXPECT_EQ(b.Held(fdbudget::Use::kFetch), all.size());
  all.clear();

  ns.Silence("silent.test");
  auto l = LookupAddrs(Loop{ctx.get_executor(), Clock::now() + std::chrono::minutes(10)},
                       ResolverConfig{{ns.addr()}, ""}, "silent.test", into(got));
  ctx.restart();
  // The loop sends the questions on a thread of its own; once they are out
  // and waiting for their answer, the lookup is cancelled there.
  std::thread running([&] { ctx.run(); });
  const bool asked = ns.AwaitAsked(
      [](const std::vector<std::string>& names) { return !names.empty() && names.back() == "silent.test"; },
      std::chrono::minutes(1));
  const size_t heldWhileAsking = b.Held(fdbudget::Use::kFetch);
  boost::asio::post(ctx, [&] { l->Cancel(base::Error::New("cancelled")); });
  running.join();
  ASSERT_TRUE(asked) << "the lookup never reached the name server";
  EXPECT_EQ(heldWhileAsking, 1u);
  EXPECT_EQ(b.Held(fdbudget::Use::kFetch), 0u);
}

// A dynamic update's connection takes its place the same way, and gives it
// back once the answer is in.
TEST(ExchangeTCP, TakesAPlaceInTheDescriptorBudget) {
  FakeDNS ns;
  auto query = Encode(NewQuery(7, "box.test", kTypeA));
  ASSERT_TRUE(query.ok());
  fdbudget::Budget& b = fdbudget::Process();
  {
    auto all = spendThePlaces();
    auto refused =
        ExchangeTCP(ResolverConfig{}, ns.addr(), *query,
                    deadline::Context::WithTimeout(deadline::Context(), std::chrono::milliseconds(100)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        timeHidden(refused.error().Text()),
        "no descriptor came free within T: the process's descriptor budget is spent on other connections");
    EXPECT_TRUE(ns.Asked().empty());
  }
  auto answer = ExchangeTCP(ResolverConfig{}, ns.addr(), *query,
                            deadline::Context::WithTimeout(deadline::Context(), std::chrono::seconds(30)));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(ns.Asked(), std::vector<std::string>{"box.test"});
  EXPECT_EQ(b.Held(fdbudget::Use::kFetch), 0u);
}

// The server's port is read before anything is asked or sent: digits past
// 65535 are refused rather than cut down to another port (70000 is 4464 to
// a 16-bit field), and so are port 0, signs and blanks; a server named by
// its host name is not looked up either.
TEST(ExchangeTCP, RefusesAPortThatIsNoPortBeforeAsking) {
  FakeDNS ns;
  auto query = Encode(NewQuery(7, "box.test", kTypeA));
  ASSERT_TRUE(query.ok());
  for (std::string port : {"70000", "65536", "0", "+53", "-53", " 53", "53 ", ""}) {
    for (std::string host : {"127.0.0.1", "ns.test"}) {
      std::string server = host + ":" + port;
      auto got = ExchangeTCP(ResolverConfig{{ns.addr()}, ""}, server, *query,
                             deadline::Context::WithTimeout(deadline::Context(), std::chrono::seconds(30)));
      ASSERT_FALSE(got) << server;
      EXPECT_EQ(got.error().Text(), server + ": the port \"" + port + "\" is not a number from 1 to 65535");
    }
  }
  EXPECT_EQ(ns.queries(), 0);
}

}  // namespace
}  // namespace dns
