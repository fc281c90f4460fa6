// Challenge validation: the challenge route starts it, and a task on the
// task loop asks whether the name answers and records the outcome. A
// validation holds no thread and no lock while it waits, and ends within
// 30 seconds whatever its fetch or lookup does.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "acme/jose/base64url.h"
#include "acme/server/server.h"
#include "acme/server/tasks.h"
#include "internal/base/text.h"

namespace acmeserver {

namespace {

constexpr auto kValidationTime = std::chrono::seconds(30);

const base::Error errTooLong = base::Error::New("no answer within 30s");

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
  std::string chal, az, typ, name, tok;
  bool start = false;
  std::string reply;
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
    if (start) ch.status = "processing";
    reply = challengeJSON(ch);
    r.location = url("/chall/" + ch.id);
    // Clients find the authorization to poll through it (lego needs it).
    r.up = url("/authz/" + au.id);
    chal = ch.id;
    az = au.id;
    typ = ch.typ;
    name = au.name;
    tok = ch.token;
  }
  if (start) {
    // The thumbprint of an account never changes; no lock is needed.
    std::string keyAuth = tok + "." + r.acct->thumb;
    tasks_->Post([this, chal, az, typ, name, tok, keyAuth] { validate(chal, az, typ, name, tok, keyAuth); });
  }
  return reply;
}

void Server::validate(std::string chal, std::string az, std::string typ, std::string name, std::string tok,
                      std::string keyAuth) {
  Executor ex = tasks_->executor();
  auto run = std::make_shared<running>(ex);
  // Every step below runs on the loop, so the one flag settles the race
  // between the answer and the deadline.
  auto end = [this, run, chal, az, typ, name](base::Error err) {
    if (run->ended) return;
    run->ended = true;
    run->timer.cancel();
    validated(chal, az, typ, name, err);
  };
  Task t{ex, std::chrono::steady_clock::now() + kValidationTime};
  run->timer.expires_at(t.deadline);
  run->timer.async_wait([end](boost::system::error_code ec) {
    if (!ec) end(errTooLong);
  });
  // Answers may come from any thread; each is carried onto the loop.
  auto onLoop = [ex](auto fn) {
    return [ex, fn](auto got) mutable { boost::asio::post(ex, [fn, got] { fn(got); }); };
  };
  if (typ == "http-01") {
    opts_.HTTPGet(t, name, tok, onLoop([end, keyAuth](const base::Result<std::string>& got) {
                    if (!got) return end(got.error());
                    if (base::TrimSpace(*got) != keyAuth) {
                      return end(base::Error::New("the response is not the key authorization"));
                    }
                    end({});
                  }));
  } else if (typ == "dns-01") {
    opts_.LookupTXT(
        t, "_acme-challenge." + name,
        onLoop([end, want = txtValue(keyAuth)](const base::Result<std::vector<std::string>>& got) {
          if (!got) return end(got.error());
          for (const std::string& v : *got) {
            if (v == want) return end({});
          }
          end(base::Error::New("no TXT record holds the expected value"));
        }));
  } else {
    end(base::Errorf("challenge type {} is not validated here", typ));
  }
}

void Server::validated(const std::string& chal, const std::string& az, const std::string& typ,
                       const std::string& name, const base::Error& err) {
  if (err) logf("acme: {} for {} failed: {}", typ, name, err);
  std::lock_guard lock(mu_);
  auto c = challenges_.find(chal);
  auto a = authzs_.find(az);
  // The order may have expired and been swept while this ran: then there
  // is nothing to record, and nothing of a later order is touched.
  if (c == challenges_.end() || a == authzs_.end()) return;
  if (err) {
    c->second.status = "invalid";
    c->second.why = fail(403, typ == "http-01" ? "connection" : "dns", "{} for {}: {}", typ, name, err);
    a->second.status = "invalid";
    return;
  }
  c->second.status = "valid";
  c->second.validated = opts_.Now();
  a->second.status = "valid";
}

}  // namespace acmeserver
