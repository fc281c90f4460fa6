/*
 * Drives the control tools by name through the shared fixture and checks their replies, error
 * texts and journal lines; two plain tests cover excerpt and the rendered schemas without it.
 * Tests steer a plan by changing the fixture's host names and init's availability, and fire the
 * captured timer by hand instead of waiting. Order matters within a test, because a scheduled
 * request stays pending until it is cancelled or its timer fires.
 */
#include <thread>

#include "tools/control/testing/fixture.h"

namespace tools::control {
namespace {

// Each case goes through host.preflight, so nothing is scheduled and the cases do not affect each
// other. Blocker ids are compared in order, since the first one becomes the refusal of a real
// call.
TEST_F(Tools, PowerPlans) {
  struct Case {
    std::string name, args;
    std::vector<std::string> blockers;
    std::string would;  // "" for none
  };
  const std::string reboot60 =
      "send SIGINT to init (process 1) 1m0s after accepting the request; init runs /etc/rc.shutdown, which "
      "stops "
      "every service, then restarts the machine. Until the signal is sent, host.power_cancel withdraws it";
  // The host answers to both box and box.example.org. The no_confirm case expects two blockers,
  // which pins that planning goes on after the first. A delay of 90000 is over the maximum of
  // 86400 and, like -5, leaves the would text empty, while a confirm blocker still lets it be
  // written.
  const Case cases[] = {
      {"good", R"({"action":"host.reboot","confirm":"box","delaySeconds":60})", {}, reboot60},
      {"identity_name",
       R"({"action":"host.reboot","confirm":"box.example.org","delaySeconds":60})",
       {},
       reboot60},
      {"no_confirm",
       R"({"action":"host.reboot","reason":"a\nb"})",
       {"confirm-missing", "bad-reason"},
       "send SIGINT"},
      {"case_differs", R"({"action":"host.shutdown","confirm":"BOX"})", {"confirm-mismatch"}, "send SIGUSR2"},
      {"trailing_space",
       R"({"action":"host.shutdown","confirm":"box "})",
       {"confirm-mismatch"},
       "send SIGUSR2"},
      {"bad_delay", R"({"action":"host.reboot","confirm":"box","delaySeconds":90000})", {"bad-delay"}, ""},
      {"negative_delay", R"({"action":"host.reboot","confirm":"box","delaySeconds":-5})", {"bad-delay"}, ""},
  };
  for (const auto& c : cases) {
    auto pre = call("host.preflight", c.args);
    ASSERT_TRUE(pre.ok) << pre.text;
    std::vector<std::string> ids;
    for (const auto& b : pre.reply.at("blockers").as_array()) ids.emplace_back(b.at("id").as_string());
    EXPECT_EQ(ids, c.blockers) << c.name;
    EXPECT_EQ(pre.reply.at("offered"), true);
    std::string would(pre.reply.at("would").as_string());
    // Only a prefix is compared, so "send SIGINT" is enough to tell a reboot from a shutdown. An
    // empty expectation would match any text this way, hence the separate check below.
    EXPECT_EQ(would.substr(0, c.would.size()), c.would) << c.name;
    if (c.would.empty()) {
      EXPECT_EQ(would, "") << c.name;
    }
  }
  auto mismatch = call("host.preflight", R"({"action":"host.shutdown","confirm":"BOX"})");
  EXPECT_EQ(mismatch.reply.at("blockers").at(0).at("message"),
            "confirm is \"BOX\", but this host is box.example.org or box; nothing is done. If this is the "
            "machine you mean, send its name as confirm");

  // Both sources of the name have to go, as either one alone would still give a name to confirm
  // with. The single space counts as none because names are trimmed.
  hostname = "";
  facts->name = " ";
  auto nameless = call("host.preflight", R"({"action":"host.reboot","confirm":"box"})");
  EXPECT_EQ(nameless.reply.at("blockers").at(0).at("id"), "no-host-name");
  EXPECT_EQ(call("host.capabilities", "").reply.at("confirm_with"), json::array());

  // The host is still nameless here, but availability is tested first, so the plan is reported as
  // not offered.
  init->available = base::Error::New(
      "power control is not available: the agent runs as uid 1001, and only root may signal init");
  auto off = call("host.preflight", R"({"action":"host.reboot","confirm":"box"})");
  EXPECT_EQ(off.reply.at("offered"), false);
  EXPECT_EQ(off.reply.at("viable"), false);
}

// Follows requests through their whole life: refused, scheduled, blocking another, cancelled, then
// scheduled again and sent. Each step relies on the state the one before it left.
TEST_F(Tools, RebootIsScheduledAndCancellable) {
  auto wrong = call("host.reboot", R"({"confirm":"other"})", asAgent("ops"));
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(wrong.text.rfind("refused: confirm is \"other\"", 0), 0u) << wrong.text;
  EXPECT_NE(journal().back().find("tool=host.reboot target=\"other\" by=\"agent:ops\" outcome=refused"),
            std::string::npos);

  auto got = call("host.reboot", R"({"confirm":"box","reason":"kernel update"})", asAgent("ops"));
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(got.reply.at("signal"), "SIGINT");
  EXPECT_EQ(got.reply.at("cancel"), "host.power_cancel");
  EXPECT_EQ(got.reply.at("scheduled").at("requested_by"), "agent:ops");
  // No delay was given, so the 0 is raised to the 5 second grace and the signal is due at
  // 1792397103 + 5.
  EXPECT_EQ(str(got.reply.at("scheduled").at("at")),
            base::FormatRFC3339Local(base::Time::FromUnix(1792397103 + 5), true));
  EXPECT_EQ(journal().back(),
            "host: control: tool=host.reboot target=\"box\" by=\"agent:ops\" outcome=scheduled detail=\"\"");

  // The pending reboot blocks a different action too, not just a second reboot.
  auto second = call("host.shutdown", R"({"confirm":"box"})");
  EXPECT_EQ(second.text.rfind("refused: a reboot is already scheduled for ", 0), 0u) << second.text;

  auto cancelled = call("host.power_cancel", "");
  ASSERT_TRUE(cancelled.ok) << cancelled.text;
  EXPECT_EQ(cancelled.reply.at("cancelled"), true);
  EXPECT_EQ(cancelled.reply.at("request").at("action"), "reboot");
  EXPECT_EQ(
      journal().back(),
      "host: control: tool=host.power_cancel target=\"reboot\" by=\"unidentified\" outcome=done detail=\"\"");
  timer.fn();  // the timer that was stopped too late finds nothing to send
  EXPECT_TRUE(init->asked.empty());

  // Counted before the call, so that a cancel with nothing pending can be shown to add no line.
  size_t lines = journal().size();
  auto nothing = call("host.power_cancel", "{}");
  ASSERT_TRUE(nothing.ok);
  EXPECT_EQ(nothing.reply.at("cancelled"), false);
  // Without a request the reply carries an empty one, whose time is rendered as the zero time.
  EXPECT_EQ(nothing.reply.at("request").at("at"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(journal().size(), lines) << "nothing pending writes no journal line";

  // The cancel freed the slot, so a new request is accepted.
  got = call("host.shutdown", R"({"confirm":"box"})");
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(got.reply.at("signal"), "SIGUSR2");
  timer.fn();
  EXPECT_EQ(init->asked, std::vector<std::string>{"poweroff"});
  // Once init has been asked, cancelling is an error rather than cancelled false. The error brings
  // no request to name, so the journal's target is the fixed text "the pending request".
  auto late = call("host.power_cancel", "");
  EXPECT_EQ(late.text, "init has already been asked to poweroff; it cannot be cancelled");
  EXPECT_EQ(journal().back(),
            "host: control: tool=host.power_cancel target=\"the pending request\" "
            "by=\"unidentified\" outcome=refused detail=" +
                base::Quote(late.text));
}

// Makes services and power unavailable at once and checks that the tools are still listed, each
// with its reason.
TEST_F(Tools, Capabilities) {
  // The only rc.d directory in this layout does not exist, which is what makes services
  // unavailable.
  d.services = std::make_shared<rcd::System>(rcd::Layout{{root.Sub("none")}, "", {}, {}}, "");
  init->available = base::Error::New(
      "power control is not available: the agent runs as uid 1001, and only root may signal init");
  auto got = call("host.capabilities", "");
  ASSERT_TRUE(got.ok) << got.text;
  const auto& tools = got.reply.at("tools").as_array();
  // Counts the tools of every group on the host, so adding or removing a tool anywhere changes
  // this number.
  ASSERT_EQ(tools.size(), 20u);
  std::vector<std::string> names;
  std::map<std::string, json::value> byName;
  for (const auto& t : tools) {
    names.emplace_back(t.at("tool").as_string());
    byName[names.back()] = t;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names[0], "host.artifact_sync");
  EXPECT_EQ(byName["host.reboot"].at("offered"), false);
  EXPECT_EQ(str(byName["host.reboot"].at("reason")), init->available.Text());
  EXPECT_EQ(byName["host.power_cancel"].at("preflight"), false);
  EXPECT_EQ(str(byName["host.service_status"].at("reason")),
            "services are not available: none of " + root.Sub("none") + " exists");
  // These two stay offered when everything they report on is unavailable, so a caller can still
  // learn why.
  EXPECT_EQ(byName["host.preflight"].at("offered"), true);
  EXPECT_EQ(byName["host.capabilities"].at("offered"), true);
  EXPECT_EQ(byName["host.service_stop"].at("changes"), true);
  EXPECT_EQ(byName["host.packages"].at("offered"), false);

  // Compared as text, so the order of entries and of keys counts as well. The self entry has an
  // empty override; the lockout entries name allowLockout, the argument that lifts their refusal.
  EXPECT_EQ(
      json::serialize(got.reply.at("protected")),
      R"([{"name":"quorvane_host","class":"self","refused":["host.service_stop","host.service_restart",)"
      R"("host.service_disable"],"override":""},{"name":"sshd","class":"lockout","refused":["host.service_stop",)"
      R"("host.service_restart","host.service_disable"],"override":"allowLockout"},{"name":"netif","class":)"
      R"("lockout","refused":["host.service_stop","host.service_restart","host.service_disable"],"override":)"
      R"("allowLockout"},{"name":"routing","class":"lockout","refused":["host.service_stop",)"
      R"("host.service_restart","host.service_disable"],"override":"allowLockout"}])");
  // The first two numbers are kServiceTimeoutSeconds and kServiceOutputBytes, so a change to
  // either constant has to be made here too.
  EXPECT_EQ(json::serialize(got.reply.at("limits")),
            R"({"service_timeout_seconds":120,"service_output_bytes":65536,"power_grace_seconds":5,)"
            R"("power_max_delay_seconds":86400,"reason_max_characters":200})");
  EXPECT_EQ(json::serialize(got.reply.at("confirm_with")), R"(["box.example.org","box"])");
  EXPECT_TRUE(got.reply.at("usage").is_object());
}

TEST(Excerpt, EndOfTheOutput) {
  EXPECT_EQ(excerpt(" \n "), "(it printed nothing)");
  EXPECT_EQ(excerpt("  done\n"), "done");
  // 4999 bytes in all; the last 2000 are one a and the 1999 b's.
  std::string big = std::string(3000, 'a') + std::string(1999, 'b');
  EXPECT_EQ(excerpt(big), "... a" + std::string(1999, 'b'));
  // 5001 bytes in all, so the last 2000 begin with the second byte of the two-byte character. That
  // byte alone is no text and goes, leaving 1999.
  std::string cut = std::string(3000, 'a') + "\xc3\xa9" + std::string(1999, 'b');
  EXPECT_EQ(excerpt(cut), "... " + std::string(1999, 'b')) << "a character cut at the start is dropped";
}

TEST(Schemas, ClosedWithLimits) {
  // Default Deps will do, since rendering a schema calls no adapter.
  Deps d;
  std::map<std::string, Row> rows;
  for (auto& r : Rows(d)) rows[r.spec.Name] = r;
  auto schema = [&](const std::string& tool) {
    json::object s = rows[tool].spec.RenderSchema();
    // The step is optional, so a row without one is taken as rendered.
    if (rows[tool].spec.AdjustSchema) rows[tool].spec.AdjustSchema(s);
    return s;
  };
  json::object status = schema("host.service_status");
  EXPECT_EQ(status.at("additionalProperties"), false);
  EXPECT_EQ(json::serialize(status.at("required")), R"(["name"])");
  const auto& name = status.at("properties").at("name");
  EXPECT_EQ(name.at("minLength"), 1);
  EXPECT_EQ(name.at("maxLength"), 64);
  EXPECT_EQ(name.at("pattern"), "^[A-Za-z0-9_][A-Za-z0-9_.-]*$");

  json::object pre = schema("host.preflight");
  EXPECT_EQ(json::serialize(pre.at("required")), R"(["action"])");
  // Only action is required in a preflight, because the other arguments depend on the action
  // named; name keeps its length cap but not the pattern.
  EXPECT_FALSE(pre.at("properties").at("name").as_object().contains("pattern"));
  EXPECT_EQ(pre.at("properties").at("name").at("maxLength"), 64);
  EXPECT_EQ(pre.at("properties").at("delaySeconds").at("maximum"), 86400);

  EXPECT_EQ(json::serialize(schema("host.power_cancel")),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(rows["host.reboot"].spec.RenderDescription().rfind(
                "Reboot this host: every service is stopped in order, then the machine restarts. Done by "
                "signalling init, as shutdown(8) does, so /etc/rc.shutdown runs.",
                0),
            0u);
  // Reads the second parameter by position, so reordering the parameters of host.reboot breaks
  // this check.
  EXPECT_EQ(rows["host.reboot"].spec.Params[1].Help,
            "how long to wait before the host goes down, 0 to 86400 seconds. Anything under 5, including the "
            "default 0, waits 5 seconds");
}

// host.capabilities is written for every group on the host; its rows for
// this group's tools agree with what each row declares, and host.preflight
// offers exactly the rows that carry a plan.
TEST_F(Tools, CapabilitiesAndPreflightAgreeWithTheRows) {
  auto got = call("host.capabilities", "{}");
  ASSERT_TRUE(got.ok) << got.text;
  std::map<std::string, json::value> byName;
  for (const auto& t : got.reply.at("tools").as_array()) byName[std::string(t.at("tool").as_string())] = t;
  std::vector<std::string> planned;
  json::array offered;
  for (const auto& row : rows) {
    const std::string& tool = row.spec.Name;
    // Must stop the test here: the lookups below use operator[], which would insert a null value
    // for a missing tool.
    ASSERT_TRUE(byName.count(tool)) << tool << " is not listed by host.capabilities";
    EXPECT_EQ(byName[tool].at("changes"), row.changes) << tool;
    EXPECT_EQ(byName[tool].at("preflight"), bool(row.plan)) << tool;
    // Every tool that changes something must have a plan, except the cancel, which takes no
    // arguments to check.
    if (row.changes && tool != "host.power_cancel") {
      EXPECT_TRUE(row.plan) << tool;
    }
    if (row.plan) offered.push_back(json::value(tool));
  }
  json::object pre;
  for (const auto& row : rows) {
    if (row.spec.Name == "host.preflight") pre = row.spec.RenderSchema();
  }
  // Serialized arrays are compared, so the enum has to follow the order of the rows too.
  EXPECT_EQ(json::serialize(pre.at("properties").at("action").at("enum")), json::serialize(offered));
}

}  // namespace
}  // namespace tools::control
