/*
 * Exercises the planning and running of certificate reloads with fakes in place of real services
 * and configuration files. The Runs cases feed targets and a script of command answers to
 * certreload::Run, then compare the outcomes, the exact sequence of commands and the entries
 * handed to PutBack. FakeRunner and FakeUsage answer from tables held in memory, so a test decides
 * which command fails and on which attempt. The remaining tests cover the trimming of command
 * output, the JSON of outcomes and targets, the mapping of a path to a service, and the grouping
 * and order that Plan gives its targets.
 */
#include "pki/certreload/certreload.h"

#include <deque>
#include <map>

#include <gtest/gtest.h>

#include "internal/jsonio/encode.h"

namespace certreload {
namespace {

// One answer of the fake runner: a result, or an error when err is set.
struct Answer {
  // Has no effect when timedOut or err is set, since FakeRunner::Run looks at those first.
  int exit = 0;
  std::string output = "";
  bool timedOut = false;
  std::string err = "";
};

// Answers "service verb" from a script, in order (the last answer repeats);
// an unscripted command exits 0. Records every command.
class FakeRunner final : public Runner {
 public:
  explicit FakeRunner(std::map<std::string, std::deque<Answer>> script) : script_(std::move(script)) {}

  // The interface declares Run const, which is why the script and the record of calls are mutable
  // members.
  base::Result<svcrun::Result> Run(std::string_view service, std::string_view verb) const override {
    const std::string key = std::string(service) + " " + std::string(verb);
    // Recorded before the answer is looked up, so commands that fail, time out or have no script
    // entry are in the list too.
    calls.push_back(key);
    Answer a;
    if (auto it = script_.find(key); it != script_.end() && !it->second.empty()) {
      a = it->second.front();
      // The last answer stays in the queue. With the answers exit 1 and exit 0, the first call
      // gets 1, and the second and later calls get 0.
      if (it->second.size() > 1) it->second.pop_front();
    }
    // An err stands for a command that could not be started: the caller gets an error and no
    // svcrun::Result at all. A timeout or a non-zero exit still comes back as a result.
    if (!a.err.empty()) return base::Error::New(a.err);
    svcrun::Result r;
    r.ExitCode = a.timedOut ? -1 : a.exit;
    r.TimedOut = a.timedOut;
    r.Output = a.output;
    return r;
  }

  // Kept as "service verb" strings in call order, so a test can check both the order of commands
  // and that a command was not sent.
  mutable std::vector<std::string> calls;

 private:
  mutable std::map<std::string, std::deque<Answer>> script_;
};

// This How value selects the two-step path in reload, oneconfigtest and then onereload. Configs
// stays empty because Run does not read it.
Target nginx(std::vector<std::string> entries) {
  return Target{"nginx", std::move(entries), "configtest-reload", {}};
}
// With the How value "restart", reload sends a single onerestart, and a second one after a
// failure.
Target agent(std::string service, std::vector<std::string> entries) {
  return Target{std::move(service), std::move(entries), "restart", {}};
}

// Holds just the two fields that depend on what happened. Service, Entries and How are copied from
// the target, so the test compares them with the target itself.
struct Want {
  std::string result;
  std::string detail;
};

// want runs parallel to targets, one element for each, while calls is one flat sequence that spans
// both passes of Run.
struct RunCase {
  std::string name;
  std::vector<Target> targets;
  std::map<std::string, std::deque<Answer>> script;
  Options options;
  std::string putBackError = "";  // PutBack fails with this
  std::vector<Want> want;
  std::vector<std::string> calls;
  // One inner list for each call of PutBack, holding the entries it was given.
  std::vector<std::vector<std::string>> putBacks;
};

class Runs : public ::testing::TestWithParam<RunCase> {};

TEST_P(Runs, Outcomes) {
  const RunCase& c = GetParam();
  FakeRunner runner(c.script);
  std::vector<std::vector<std::string>> putBacks;
  Options opt = c.options;
  // A preview gets no PutBack, because Run answers "would-reload" before it reaches the code that
  // would call it.
  if (!opt.Preview) {
    opt.PutBack = [&](const std::vector<std::string>& entries) {
      // Recorded before the result is chosen, so a put-back that fails is counted as well:
      // restart_and_put_back_fail expects agents here together with "disk full".
      putBacks.push_back(entries);
      return c.putBackError.empty() ? base::Error() : base::Error::New(c.putBackError);
    };
  }
  auto got = certreload::Run(c.targets, runner, opt);
  // Must stop the test on a mismatch, because the loop below indexes want and targets by the
  // position in got.
  ASSERT_EQ(got.size(), c.want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].Service);
    EXPECT_EQ(got[i].Service, c.targets[i].Service);
    EXPECT_EQ(got[i].Entries, c.targets[i].Entries);
    EXPECT_EQ(got[i].How, c.targets[i].How);
    EXPECT_EQ(got[i].Result, c.want[i].result);
    EXPECT_EQ(got[i].Detail, c.want[i].detail);
  }
  // Whole sequences are compared, so an extra command fails the case just as a missing one does.
  // This is how configtest_fails shows that onereload is not sent after a failed test.
  EXPECT_EQ(runner.calls, c.calls);
  EXPECT_EQ(putBacks, c.putBacks);
}

// These two must match the texts in reload and fail word for word, as the details are compared in
// full.
const std::string kTested = "configuration tested and nginx reloaded";
const std::string kBack = "; the old certificate is back in place";

// Rows are filled by position: name, targets, script, options, putBackError, want, calls,
// putBacks. A command without a script entry succeeds, so a row scripts just what departs from
// that. In second_pass_reloads_again nginx reloads with web, then quorvane_relay's restart exits
// 1, web is put back and the next restart exits 0. quorvane_x uses other, which was not put back,
// so the second pass repeats nginx's two commands alone. The closing lambda turns name into the
// test's suffix, so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Reload, Runs,
    ::testing::Values(
        RunCase{"nginx_reloaded",
                {nginx({"web"})},
                {},
                {},
                "",
                {{"reloaded", kTested}},
                {"nginx onestatus", "nginx oneconfigtest", "nginx onereload"},
                {}},
        RunCase{
            "not_running",
            {nginx({"web"}), agent("quorvane_a", {"web"}), agent("quorvane_b", {"web"})},
            {{"nginx onestatus", {{.exit = 3, .output = "nginx is not running."}}},
             {"quorvane_a onestatus", {{.err = "no such script"}}},
             {"quorvane_b onestatus", {{.timedOut = true}}}},
            {},
            "",
            {{"not-running", "nginx is not running; it reads the renewed certificate when it starts"},
             {"not-running", "quorvane_a is not running; it reads the renewed certificate when it starts"},
             {"not-running", "quorvane_b is not running; it reads the renewed certificate when it starts"}},
            {"nginx onestatus", "quorvane_a onestatus", "quorvane_b onestatus"},
            {}},
        RunCase{
            "preview",
            {nginx({"web"}), agent("quorvane_a", {"agents"}), agent("quorvane_b", {"agents"})},
            {{"quorvane_b onestatus", {{.exit = 1}}}},
            {.Preview = true},
            "",
            {{"would-reload",
              "nginx: oneconfigtest, then onereload; the old certificate is put back if either fails"},
             {"would-reload",
              "quorvane_a: onerestart; the old certificate is put back, and it is restarted again, if it "
              "fails"},
             {"not-running", "quorvane_b is not running; it reads the renewed certificate when it starts"}},
            {"nginx onestatus", "quorvane_a onestatus", "quorvane_b onestatus"},
            {}},
        RunCase{"own_service_from_a_tool",
                {agent("quorvane_host", {"agents"})},
                {},
                {.OwnService = "quorvane_host", .LeaveOwnService = true},
                "",
                {{"left-to-operator",
                  "the host agent does not restart itself from its own tool; run service quorvane_host "
                  "restart, or let the daily job do it, to load the renewed certificate"}},
                {},
                {}},
        RunCase{"own_service_from_the_daily_job",
                {agent("quorvane_host", {"agents"})},
                {},
                {.OwnService = "quorvane_host"},
                "",
                {{"reloaded", "restarted"}},
                {"quorvane_host onestatus", "quorvane_host onerestart"},
                {}},
        RunCase{"configtest_fails",
                {nginx({"api", "web"})},
                {{"nginx oneconfigtest", {{.exit = 1, .output = "\n  nginx: [emerg] bad key\n"}}}},
                {},
                "",
                {{"failed-kept-old", "nginx oneconfigtest exited 1: nginx: [emerg] bad key" + kBack}},
                {"nginx onestatus", "nginx oneconfigtest"},
                {{"api", "web"}}},
        RunCase{
            "reload_fails",
            {nginx({"web"})},
            {{"nginx onereload", {{.exit = 2}}}},
            {},
            "",
            {{"failed-kept-old",
              "nginx onereload exited 2: (it printed nothing); nginx goes on serving what it had" + kBack}},
            {"nginx onestatus", "nginx oneconfigtest", "nginx onereload"},
            {{"web"}}},
        RunCase{"not_run_and_timed_out",
                {nginx({"web"}), agent("quorvane_a", {"agents"})},
                {{"nginx oneconfigtest", {{.err = "start /usr/sbin/service: permission denied"}}},
                 {"quorvane_a onerestart", {{.timedOut = true}, {.exit = 0}}}},
                {},
                "",
                {{"failed-kept-old",
                  "nginx oneconfigtest was not run: start /usr/sbin/service: permission denied" + kBack},
                 {"failed-kept-old",
                  "quorvane_a onerestart did not finish in time" + kBack + "; restarted again with it"}},
                {"nginx onestatus", "nginx oneconfigtest", "quorvane_a onestatus", "quorvane_a onerestart",
                 "quorvane_a onerestart"},
                {{"web"}, {"agents"}}},
        RunCase{
            "restart_and_put_back_fail",
            {agent("quorvane_a", {"agents"})},
            {{"quorvane_a onerestart", {{.exit = 1, .output = "boom"}, {.exit = 1, .output = "still boom"}}}},
            {},
            "disk full",
            {{"failed-kept-old",
              "quorvane_a onerestart exited 1: boom; putting the old certificate back failed too: disk full; "
              "restarting it again failed as well: quorvane_a onerestart exited 1: still boom"}},
            {"quorvane_a onestatus", "quorvane_a onerestart", "quorvane_a onerestart"},
            {{"agents"}}},
        // nginx took the web certificate, then the relay's restart failed and
        // put web back: nginx is tested and reloaded again.
        RunCase{"second_pass_reloads_again",
                {nginx({"web"}), agent("quorvane_relay", {"web"}), agent("quorvane_x", {"other"})},
                {{"quorvane_relay onerestart", {{.exit = 1, .output = "bad"}, {.exit = 0}}}},
                {},
                "",
                {{"reloaded",
                  kTested + "; asked again after another service's failure put a certificate back: reloaded"},
                 {"failed-kept-old",
                  "quorvane_relay onerestart exited 1: bad" + kBack + "; restarted again with it"},
                 {"reloaded", "restarted"}},
                {"nginx onestatus", "nginx oneconfigtest", "nginx onereload", "quorvane_relay onestatus",
                 "quorvane_relay onerestart", "quorvane_relay onerestart", "quorvane_x onestatus",
                 "quorvane_x onerestart", "nginx oneconfigtest", "nginx onereload"},
                {{"web"}}},
        RunCase{
            "second_pass_fails",
            {nginx({"web"}), agent("quorvane_relay", {"web"})},
            {{"quorvane_relay onerestart", {{.exit = 1, .output = "bad"}, {.exit = 0}}},
             {"nginx oneconfigtest", {{.exit = 0}, {.exit = 1, .output = "emerg"}}}},
            {},
            "",
            {{"failed-kept-old", kTested +
                                     "; asked again after another service's failure put a certificate back: "
                                     "failed-kept-old (nginx oneconfigtest exited 1: emerg" +
                                     kBack + ")"},
             {"failed-kept-old",
              "quorvane_relay onerestart exited 1: bad" + kBack + "; restarted again with it"}},
            {"nginx onestatus", "nginx oneconfigtest", "nginx onereload", "quorvane_relay onestatus",
             "quorvane_relay onerestart", "quorvane_relay onerestart", "nginx oneconfigtest"},
            // The second pass's put-back does nothing: the old files are in place.
            {{"web"}}}),
    [](const auto& info) { return info.param.name; });

// Checks the shortening of output twice: first through Run, as it appears in a failed restart's
// detail, then on tail directly for the edges of the limit.
TEST(Reload, LongOutputTail) {
  std::string out;
  for (int i = 0; i < 1000; ++i) out += static_cast<char>('a' + i % 26);
  // The single answer repeats, so the second restart fails too and its text is added to the
  // detail.
  FakeRunner runner({{"quorvane_a onerestart", {{.exit = 1, .output = out}}}});
  auto got = certreload::Run({agent("quorvane_a", {"agents"})}, runner,
                             {.PutBack = [](const std::vector<std::string>&) { return base::Error(); }});
  ASSERT_EQ(got.size(), 1u);
  // 1000 bytes less the 400 that are kept puts the cut at 600. Just the start is compared, up to
  // the semicolon where the put-back text begins.
  EXPECT_TRUE(got[0].Detail.starts_with("quorvane_a onerestart exited 1: ... " + out.substr(600) + ";"))
      << got[0].Detail;

  struct Case {
    std::string name, in, want;
  };
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";  // 600 bytes of two-byte characters
  // In the last two rows, accents has 600 bytes, so the cut lands at 200, an even offset where a
  // two-byte character starts. Adding "x" makes 601 bytes and a cut at 201, on a second byte, so
  // it moves to 202 and 399 bytes are kept instead of 400.
  for (const auto& c : std::vector<Case>{
           {"blank", "  \n\t", "(it printed nothing)"},
           {"trimmed", " x ", "x"},
           {"exactly_the_limit", std::string(400, 'y'), std::string(400, 'y')},
           {"one_over", "z" + std::string(400, 'y'), "... " + std::string(400, 'y')},
           {"cut_at_a_character", accents, "... " + accents.substr(200)},
           // The cut would fall inside a character: it moves past it.
           {"cut_inside_a_character", accents + "x", "... " + accents.substr(202) + "x"},
       }) {
    EXPECT_EQ(tail(c.in), c.want) << c.name;
  }
}

// Fixes the encoded form as exact strings, key order included. The field Result is written under
// the key "outcome".
TEST(Reload, OutcomeJSON) {
  Outcome o{"nginx", {"web"}, "configtest-reload", "reloaded", "ok"};
  EXPECT_EQ(
      *jsonio::Encode(o),
      R"({"service":"nginx","entries":["web"],"how":"configtest-reload","outcome":"reloaded","detail":"ok"})");
  // Configs is filled here to show that the paths do not reach the JSON.
  Target t{"nginx", {"web"}, "configtest-reload", {"/a/nginx/x.conf"}};
  EXPECT_EQ(*jsonio::Encode(t), R"({"service":"nginx","entries":["web"],"how":"configtest-reload"})");
}

TEST(Plan, ServiceOf) {
  struct Case {
    std::string path, service, how;
    bool known;
  };
  // The rejected quorvane paths each break one part of the pattern: Fleet has a capital letter, -x
  // starts with a hyphen, and .bak follows the json ending where the path should stop. The haproxy
  // path matches neither rule.
  for (const auto& c : std::vector<Case>{
           {"/usr/local/etc/nginx/nginx.conf", "nginx", "configtest-reload", true},
           {"/usr/local/etc/nginx/sites/admin.conf", "nginx", "configtest-reload", true},
           {"/usr/local/etc/quorvane/fleet-relay/config.json", "quorvane_fleet_relay", "restart", true},
           {"/usr/local/etc/quorvane/host/config.json", "quorvane_host", "restart", true},
           {"/usr/local/etc/quorvane/Fleet/config.json", "", "", false},
           {"/usr/local/etc/quorvane/-x/config.json", "", "", false},
           {"/usr/local/etc/quorvane/relay/config.json.bak", "", "", false},
           {"/usr/local/etc/haproxy/haproxy.cfg", "", "", false},
       }) {
    auto [service, how, known] = ServiceOf(c.path);
    EXPECT_EQ(service, c.service) << c.path;
    EXPECT_EQ(how, c.how) << c.path;
    EXPECT_EQ(known, c.known) << c.path;
  }
}

// Answers UsedBy from a table; an unknown directory fails.
class FakeUsage final : public certstore::Usage {
 public:
  explicit FakeUsage(std::map<std::string, std::vector<std::string>> m) : m_(std::move(m)) {}
  // A directory listed with no configurations succeeds with an empty list, which is a different
  // case from a directory that is absent from the table.
  base::Result<std::vector<std::string>> UsedBy(const std::string& dir) const override {
    auto it = m_.find(dir);
    if (it == m_.end()) return base::Error::New("open " + dir + ": permission denied");
    return it->second;
  }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// Plan walks its map by name, here agents, api, unused, web, whatever order the initializer has.
// The expected Entries, Configs and unknown lists follow from that walk.
TEST(Plan, Targets) {
  const std::string nginxConf = "/usr/local/etc/nginx/nginx.conf";
  const std::string site = "/usr/local/etc/nginx/sites/a.conf";
  const std::string relay = "/usr/local/etc/quorvane/fleet-relay/config.json";
  const std::string zeta = "/usr/local/etc/quorvane/a-zeta/config.json";
  // The capital F keeps this path from matching, so it ends up in unknown.
  const std::string odd = "/usr/local/etc/quorvane/Fleet/config.json";
  // The web and agents directories share the relay's configuration, and web and api share nginx's,
  // so both services must gather entries from two directories.
  FakeUsage usage({{"/s/web", {nginxConf, relay}},
                   {"/s/api", {nginxConf, site, odd}},
                   {"/s/agents", {zeta, relay, odd}},
                   {"/s/unused", {}}});
  auto got =
      Plan({{"web", "/s/web"}, {"api", "/s/api"}, {"agents", "/s/agents"}, {"unused", "/s/unused"}}, usage);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const auto& [targets, unknown] = *got;
  // The entry unused has no configurations and so adds no target, which leaves nginx and two
  // quorvane services.
  ASSERT_EQ(targets.size(), 3u);
  // nginx first whatever its name's place, then by service name.
  EXPECT_EQ(targets[0].Service, "nginx");
  // The entry api reaches nginx through two files but is listed once.
  EXPECT_EQ(targets[0].Entries, (std::vector<std::string>{"api", "web"}));
  // Configs keeps repeats, unlike Entries: api adds nginxConf and site, then web adds nginxConf
  // again.
  EXPECT_EQ(targets[0].Configs, (std::vector<std::string>{nginxConf, site, nginxConf}));
  EXPECT_EQ(targets[1].Service, "quorvane_a_zeta");
  EXPECT_EQ(targets[1].Entries, (std::vector<std::string>{"agents"}));
  EXPECT_EQ(targets[2].Service, "quorvane_fleet_relay");
  EXPECT_EQ(targets[2].How, "restart");
  EXPECT_EQ(targets[2].Entries, (std::vector<std::string>{"agents", "web"}));
  // One copy comes from agents and one from web.
  EXPECT_EQ(targets[2].Configs, (std::vector<std::string>{relay, relay}));
  // Unknown paths are not merged either: agents reports odd first, then api reports it again.
  EXPECT_EQ(unknown, (std::vector<std::string>{odd, odd}));

  // The entry web can be read, yet the failure of zz makes the whole plan an error, with no
  // partial list of targets.
  auto broken = Plan({{"web", "/s/web"}, {"zz", "/s/zz"}}, usage);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text(), "where zz is used could not be read: open /s/zz: permission denied");
}

}  // namespace
}  // namespace certreload
