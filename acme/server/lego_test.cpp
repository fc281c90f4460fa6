// A real ACME client, lego, registers through nginx with TLS in front of the
// server, as the appliance publishes it.
#include <atomic>
#include <filesystem>
#include <regex>
#include <unistd.h>

#include <gtest/gtest.h>

#include "acme/jose/base64url.h"
#include "acme/server/listen/listen.h"
#include "acme/server/server.h"
#include "acme/server/testing/client.h"
#include "acme/server/testing/front.h"
#include "internal/jsonio/decode.h"
#include "internal/proc/run.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace acmeserver {
namespace {

namespace fs = std::filesystem;

// Configured as the key of kid-1; lego is given the same bytes in base64url.
constexpr const char* kMAC = "a-mac-key-of-32-bytes-for-tests!";

// The one part of lego's account.json these tests read: the URL at registration.uri.
struct legoAccount {
  struct reg {
    std::string uri;
    static constexpr auto json_fields() { return std::tuple{jsonio::F("uri", &reg::uri)}; }
  } registration;
  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("registration", &legoAccount::registration)};
  }
};

// Runs the server on a loopback port behind a real nginx, and lego as a child process against the
// nginx address. A test calls start once, then lego as often as it needs; runs within one test
// share dir_, so a later run finds the files an earlier one left.
class ThroughNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"lego", "nginx"}) {
      auto found = testsupport::FindProgram(tool);
      ASSERT_TRUE(found.ok()) << found.error().Text();
    }
  }

  // The order is fixed by who needs whose address: the listener binds first so that nginx can be
  // pointed at it, nginx then gives the public base URL, and only with that can the server be
  // built. An ASSERT that fails here leaves start alone, not the test that called it.
  void start(Options o = {}) {
    auto l = Listening::Bind("127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error().Text();
    listening_ = std::move(*l);
    auto f = testing::Front::Start(listening_->Addr(), dir_.path());
    ASSERT_TRUE(f.ok()) << f.error().Text();
    front_ = std::move(*f);
    o.BaseURL = front_->base();
    o.Issuer = std::make_shared<testing::RefusingIssuer>();
    // Registration is what these tests look at: the order lego goes on to
    // make fails its validation at once.
    o.HTTPGet = [](const Task&, std::string host, std::string, Fetched done) {
      done(base::Fail("{} does not answer in this test", host));
    };
    // The server works on threads other than the test's, so lines are added and copied out under
    // mu_.
    o.Logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    server_ = Server::New(std::move(o)).value();
    listening_->Serve(server_);
  }

  // Members are destroyed in reverse order, which would take logs_ and mu_ before listening_.
  // Stopping the listener here, and the server with it, keeps Logf from using them once they are
  // gone.
  ~ThroughNginx() override {
    front_.reset();
    listening_.reset();
  }

  // Runs lego to its end and returns its exit code and output. A non-zero exit is still a result,
  // left to the caller to judge; only a failed run trips the EXPECT below, and the caller then
  // gets an empty Outcome.
  proc::Outcome lego(const std::string& keyType, std::vector<std::string> more = {}) {
    int httpPort = testing::FreePort();
    std::vector<std::string> argv{testsupport::Program("lego"),
                                  "--server",
                                  front_->base() + "/directory",
                                  "--path",
                                  dir_.Sub("lego"),
                                  "--email",
                                  "ops@example.test",
                                  "--accept-tos",
                                  "-k",
                                  keyType,
                                  "--domains",
                                  "box.internal",
                                  "--http",
                                  "--http.port",
                                  "127.0.0.1:" + std::to_string(httpPort)};
    // Extra flags such as --eab are global ones, which lego takes only ahead of the run command.
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back("run");
    // LEGO_CA_CERTIFICATES makes lego accept the certificate nginx shows, and HOME keeps it inside
    // the temporary directory.
    auto out = proc::Run({.argv = argv,
                          .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + dir_.path(),
                                  "LEGO_CA_CERTIFICATES=" + front_->caFile()},
                          .timeout = std::chrono::seconds(90)});
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : proc::Outcome{};
  }

  // The account file lego keeps, and the account URL it records.
  std::pair<fs::path, std::string> account() {
    for (const auto& e : fs::recursive_directory_iterator(dir_.Sub("lego/accounts"))) {
      // lego nests the file in folders by server and email, hence the recursive walk; the first
      // match is taken.
      if (e.path().filename() != "account.json") continue;
      legoAccount a;
      EXPECT_FALSE(jsonio::Decode(dir_.Read(fs::relative(e.path(), dir_.path()).string()), a));
      return {e.path(), a.registration.uri};
    }
    // With no account file the URL is empty, which the tests read as not registered.
    return {};
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<Listening> listening_;
  std::unique_ptr<testing::Front> front_;
  std::shared_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

class LegoKeys : public ThroughNginx,
                 public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

// Registers with each key type, then again with the account file gone, and expects the server to
// know the key.
TEST_P(LegoKeys, RegistersAndFindsItsAccountAgain) {
  auto [keyType, alg] = GetParam();
  start();
  proc::Outcome first = lego(keyType);
  // The name does not answer here: lego stops after registering.
  EXPECT_NE(first.exit_code, 0);
  auto [file, uri] = account();
  ASSERT_FALSE(uri.empty()) << first.output;
  // The dots of the base URL are escaped so that they match only dots; the account's own part is
  // "1-" and 16 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(uri, std::regex(std::regex_replace(front_->base(), std::regex("\\."), "\\.") +
                                               "/account/1-[0-9a-f]{16}")))
      << uri;
  EXPECT_EQ(ServerPeer::AccountAlgs(*server_), std::vector<std::string>{alg});

  // lego keeps its private key in another file, so the second run registers with the same key. It
  // must get the first URL back, and the count must stay at one.
  fs::remove(file);
  lego(keyType);
  auto [again, uri2] = account();
  EXPECT_EQ(uri2, uri);
  EXPECT_EQ(ServerPeer::Accounts(*server_), 1u);
}

// The key type names each case, so the first one ends in "/ec256".
INSTANTIATE_TEST_SUITE_P(Keys, LegoKeys,
                         ::testing::Values(std::pair<std::string, std::string>{"ec256", "ES256"},
                                           std::pair<std::string, std::string>{"ec384", "ES384"},
                                           std::pair<std::string, std::string>{"rsa2048", "RS256"}),
                         [](const auto& i) { return i.param.first; });

// Three tries against one server that demands a binding: none, one with the wrong key, and the
// right one. The account count shows that only the last leaves anything behind.
TEST_F(ThroughNginx, LegoBindsAnOutsideAccount) {
  Options o;
  o.EAB.emplace("kid-1", base::Secret(kMAC));
  start(std::move(o));

  proc::Outcome without = lego("ec256");
  EXPECT_NE(without.exit_code, 0);
  EXPECT_NE(without.output.find("External Account Binding"), std::string::npos) << without.output;
  EXPECT_EQ(ServerPeer::Accounts(*server_), 0u);
  // A registration turned down for want of a binding writes nothing to the log.
  EXPECT_TRUE(logs().empty());

  // The kid is one the server knows, so the refusal comes from the MAC check and not from the
  // lookup of the kid.
  proc::Outcome wrong = lego(
      "ec256", {"--eab", "--kid", "kid-1", "--hmac", jose::Base64URL("another-mac-key-of-32-bytes-here")});
  EXPECT_NE(wrong.output.find(
                "urn:ietf:params:acme:error:unauthorized :: externalAccountBinding: the MAC does not verify"),
            std::string::npos)
      << wrong.output;
  EXPECT_EQ(ServerPeer::Accounts(*server_), 0u);

  lego("ec256", {"--eab", "--kid", "kid-1", "--hmac", jose::Base64URL(kMAC)});
  EXPECT_FALSE(account().second.empty());
  EXPECT_EQ(ServerPeer::Accounts(*server_), 1u);
}

// What nginx passes back: the nonce and index headers survive the front, and
// the router's own replies come through as they are.
TEST_F(ThroughNginx, FramingSurvivesTheFront) {
  start();
  testing::HTTPSClient c("127.0.0.1", front_->port(), front_->caFile());
  struct Case {
    std::string method, target;
    int status;
    bool nonce, link;
  };
  // Each row gives the expected status and whether a nonce and an index link come with it. The
  // body "{}" is no signed request, so the last two rows get 400, yet still carry a nonce for the
  // next try; the 404 and 405 replies carry neither header.
  for (const Case& k : std::vector<Case>{
           {"HEAD", "/acme/new-nonce", 200, true, false},
           {"GET", "/acme/new-nonce", 204, true, false},
           {"GET", "/acme/directory", 200, false, false},
           {"POST", "/acme/directory", 405, false, false},
           {"GET", "/acme/new-account", 405, false, false},
           {"GET", "/acme/account/1-0123456789abcdef/orders", 404, false, false},
           {"POST", "/acme/new-account", 400, true, true},
           {"POST", "/acme/key-change", 400, true, true},
       }) {
    auto w = c.Do(k.method, k.target, "{}", "application/jose+json");
    ASSERT_TRUE(w.ok()) << w.error().Text();
    EXPECT_EQ(w->status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(!w->Get("Replay-Nonce").empty(), k.nonce) << k.method << " " << k.target;
    EXPECT_EQ(w->Get("Link").empty(), !k.link) << k.method << " " << k.target;
    if (k.link) {
      EXPECT_EQ(w->Get("Link"), "<" + front_->base() + "/directory>;rel=\"index\"");
    }
  }
  // The URLs inside the directory must start with the nginx address, not with that of the listener
  // behind it.
  auto dir = c.Do("GET", "/acme/directory");
  ASSERT_TRUE(dir.ok());
  EXPECT_NE(dir->body.find("\"newAccount\":\"" + front_->base() + "/new-account\""), std::string::npos)
      << dir->body;
}

}  // namespace
}  // namespace acmeserver
