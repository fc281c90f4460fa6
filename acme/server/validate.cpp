// Challenge validation: the challenge route starts it, and a task on the
// task loop asks whether the name answers and records the outcome. A
// validation holds no thread and no lock while it waits, and ends within
// 30 seconds whatever its fetch or lookup does. At most a fixed number run
// at once (slots.h); the rest wait for a slot, served across accounts in
// turn, or are refused, with the wait expected, when too many wait.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "acme/jose/base64url.h"
#include "acme/server/server.h"
#include "acme/server/tasks.h"
#include "internal/base/text.h"

namespace acmeserver {

namespace {

constexpr auto kValidationTime = std::chrono::seconds(30);


// One validation in flight: ends once, by its answer or by its deadline,
// whichever comes first on the loop.
struct running {
  explicit running(Executor ex) : timer(std::move(ex)) {}
  boost::asio::steady_timer timer;
  bool ended = false;
};

// The dns-01 value: the SHA-256 of the key authorization, unpadded
// base64url.
std::string txtValue(std::string_view keyAuth) {
  return jose::Base64URL(digest(jose::Hash::kSHA256, keyAuth));
}

}  // namespace

Server::outcome Server::challengeRoute(request& r) {
  validationJob job;
  bool start = false, run = false;
  std::string reply;
  // The challenge stays "pending": the client may post it again once the
  // wait it is told has passed.
  auto refused = [this](problem p, std::chrono::nanoseconds wait) {
    auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
    p.retryAfter = static_cast<int>(std::max<decltype(secs)>(secs, 1));
    return p;
  };
  {
    std::lock_guard lock(mu_);
    auto c = challenges_.find(r.id);
    auto a = c == challenges_.end() ? authzs_.end() : authzs_.find(c->second.authz);
    if (a == authzs_.end() || a->second.account != r.acct->id) {
      return fail(404, "malformed", "no such challenge");
    }
    challenge& ch = c->second;
    authz& au = a->second;
    if (opts_.Now() > au.expires && au.status != "valid") au.status = "invalid";
    start = !r.postAsGet && ch.status == "pending" && au.status == "pending";
    if (start) {
      // The thumbprint of an account never changes.
      job = validationJob{r.acct->id, ch.id, au.id, ch.typ, au.name, ch.token, ch.token + "." + r.acct->thumb};
      const auto now = std::chrono::steady_clock::now();
      const auto admitted = slots_.Offer(job, now);
      const slotLimits& limits = slots_.limits();
      switch (admitted) {
        case validationSlots::admit::run:
          run = true;
          break;
        case validationSlots::admit::wait:
          break;
        case validationSlots::admit::accountFull:
        case validationSlots::admit::shareFull:
        case validationSlots::admit::serverFull: {
          const auto wait = std::max<std::chrono::nanoseconds>(slots_.Wait(r.acct->id, now), std::chrono::seconds(1));
          const std::string in = base::FormatDuration(std::chrono::ceil<std::chrono::seconds>(wait));
          if (admitted == validationSlots::admit::accountFull) {
            return refused(fail(429, "rateLimited",
                                "this account has {} validations running and {} waiting, the most one account "
                                "may; post the challenge again in {}",
                                slots_.AccountRunning(r.acct->id), slots_.AccountWaiting(r.acct->id), in),
                           wait);
          }
          if (admitted == validationSlots::admit::shareFull) {
            return refused(fail(429, "rateLimited",
                                "this server has {} validations waiting for one of its {} slots, {} of them this "
                                "account's, its share while {} accounts wait; post the challenge again in {}",
                                slots_.Waiting(), limits.running, slots_.AccountWaiting(r.acct->id),
                                slots_.Accounts(), in),
                           wait);
          }
          return refused(fail(429, "rateLimited",
                              "this server has {} validations waiting for one of its {} slots, the most it "
                              "takes; post the challenge again in {}",
                              slots_.Waiting(), limits.running, in),
                         wait);
        }
      }
      ch.status = "processing";
    }
    reply = challengeJSON(ch);
    r.location = url("/chall/" + ch.id);
    // Clients find the authorization to poll through it (lego needs it).
    r.up = url("/authz/" + au.id);
  }
  if (run) startValidations({std::move(job)});
  return reply;
}

std::chrono::nanoseconds Server::validationTime() const {
  return opts_.ValidationTime.count() > 0 ? opts_.ValidationTime : kValidationTime;
}

void Server::startValidations(std::vector<validationJob> jobs) {
  for (validationJob& j : jobs) tasks_->Post([this, j = std::move(j)]() mutable { validate(std::move(j)); });
}

void Server::validate(validationJob job) {
  {
    // A validation that waited for its slot while its order expired and
    // was swept has nothing left to prove: its slot goes on at once.
    std::unique_lock lock(mu_);
    if (!challenges_.count(job.chal)) {
      lock.unlock();
      return validated(job, {});
    }
  }
  Executor ex = tasks_->executor();
  auto run = std::make_shared<running>(ex);
  auto j = std::make_shared<const validationJob>(std::move(job));
  // Every step below runs on the loop, so the one flag settles the race
  // between the answer and the deadline.
  auto end = [this, run, j](base::Error err) {
    if (run->ended) return;
    run->ended = true;
    run->timer.cancel();
    validated(*j, err);
  };
  std::chrono::nanoseconds limit = validationTime();
  Task t{ex, std::chrono::steady_clock::now() + limit};
  run->timer.expires_at(t.deadline);
  run->timer.async_wait([end, limit](boost::system::error_code ec) {
    if (!ec) end(base::Fail("no answer within {}", base::FormatDuration(limit)));
  });
  // Answers may come from any thread; each is carried onto the loop.
  auto onLoop = [ex](auto fn) {
    return [ex, fn](auto got) mutable { boost::asio::post(ex, [fn, got] { fn(got); }); };
  };
  if (j->typ == "http-01") {
    opts_.HTTPGet(t, j->name, j->token, onLoop([end, keyAuth = j->keyAuth](const base::Result<std::string>& got) {
                    if (!got) return end(got.error());
                    if (base::TrimSpace(*got) != keyAuth) {
                      return end(base::Error::New("the response is not the key authorization"));
                    }
                    end({});
                  }));
  } else if (j->typ == "dns-01") {
    opts_.LookupTXT(
        t, "_acme-challenge." + j->name,
        onLoop([end, want = txtValue(j->keyAuth)](const base::Result<std::vector<std::string>>& got) {
          if (!got) return end(got.error());
          for (const std::string& v : *got) {
            if (v == want) return end({});
          }
          end(base::Error::New("no TXT record holds the expected value"));
        }));
  } else {
    end(base::Fail("challenge type {} is not validated here", j->typ));
  }
}

void Server::validated(const validationJob& job, const base::Error& err) {
  const std::string& typ = job.typ;
  const std::string& name = job.name;
  if (err) logf("acme: {} for {} failed: {}", typ, name, err);
  std::vector<validationJob> next;
  {
    std::lock_guard lock(mu_);
    next = slots_.Done(job, std::chrono::steady_clock::now());
    auto c = challenges_.find(job.chal);
    auto a = authzs_.find(job.az);
    // The order may have expired and been swept while this ran: then there
    // is nothing to record, and nothing of a later order is touched.
    if (c != challenges_.end() && a != authzs_.end()) {
      if (err) {
        c->second.status = "invalid";
        c->second.why = fail(403, typ == "http-01" ? "connection" : "dns", "{} for {}: {}", typ, name, err);
        a->second.status = "invalid";
      } else {
        c->second.status = "valid";
        c->second.validated = opts_.Now();
        a->second.status = "valid";
      }
    }
  }
  startValidations(std::move(next));
}

}  // namespace acmeserver
