#include <thread>

#include "internal/fsutil/testing/flushfault.h"
#include "tools/control/testing/fixture.h"

namespace tools::control {
namespace {

TEST_F(Tools, DecodingComesBeforeAnyPlan) {
  struct Case {
    // An empty want means the exact wording is not pinned: only the "arguments: " prefix is
    // checked, which still tells a decoding refusal from a "refused: " one.
    std::string tool, args, want;
  };
  const Case cases[] = {
      {"host.service_stop", R"({"name":"sshd","once":true})",
       "arguments: \"once\" is not an argument of this tool; send only the arguments in its input schema"},
      {"host.service_stop", R"({"NAME":"sshd"})",
       "arguments: \"NAME\" is not an argument of this tool; send only the arguments in its input schema"},
      {"host.service_start", R"({"name":"nginx","allowLockout":false})",
       "arguments: \"allowLockout\" is not an argument of this tool; send only the arguments in its input "
       "schema"},
      {"host.capabilities", R"({"verbose":true})", ""},
      {"host.service_list", R"({"x":1})", ""},
      {"host.power_cancel", R"({"x":1})", ""},
      {"host.service_status", R"({"name":"sshd","force":1})", ""},
      {"host.reboot", R"({"confirm":"box","force":1})", ""},
      {"host.service_start", std::string(8193, ' '),
       "arguments: 8193 bytes is more than this tool takes (at most 8192); send only the arguments in its "
       "input schema"},
  };
  for (const auto& c : cases) {
    auto got = call(c.tool, c.args);
    EXPECT_FALSE(got.ok) << c.tool << " " << c.args;
    if (c.want.empty()) {
      EXPECT_EQ(got.text.rfind("arguments: ", 0), 0u) << got.text;
    } else {
      EXPECT_EQ(got.text, c.want);
    }
  }
  // Arguments that fail to decode leave no journal line at all. A plan that is refused does leave
  // one, so an empty journal shows that these calls never got as far as a plan.
  EXPECT_TRUE(journal().empty());
  // Letter case matches for the strict decoder alone: host.reboot has no
  // per-tool check, so Confirm is taken as confirm; host.preflight has one.
  auto reboot = call("host.reboot", R"({"Confirm":"box"})");
  EXPECT_TRUE(reboot.ok) << reboot.text;
  EXPECT_EQ(call("host.preflight", R"({"action":"host.reboot","Confirm":"box"})").text,
            "arguments: \"Confirm\" is not an argument of host.reboot; send only the arguments in its input "
            "schema");
  // The object is 30 bytes and the padding 8159 spaces, 8189 in all, so it stays under the 8192
  // cap. Blanks count towards the cap, but after the object they are not trailing data.
  auto padded = call("host.preflight", R"({"action":"host.service_list"})" + std::string(8192 - 33, ' '));
  EXPECT_TRUE(padded.ok) << padded.text;
}

TEST_F(Tools, ListMarksProtectedServices) {
  auto got = call("host.service_list", "");
  ASSERT_TRUE(got.ok) << got.text;
  // Collecting into a map makes the comparison independent of the order in which the reply lists
  // the services.
  std::map<std::string, std::string> prot;
  for (const auto& s : got.reply.at("services").as_array()) {
    prot[std::string(s.at("name").as_string())] = std::string(s.at("protected").as_string());
  }
  // The marks come from the fixture's guard: its first list gives "self", its second "lockout".
  // That second list also holds netif and routing, which have no script in the tree and so must
  // not show up here.
  EXPECT_EQ(
      prot,
      (std::map<std::string, std::string>{
          {"broken", ""}, {"nginx", ""}, {"plain", ""}, {"quorvane_host", "self"}, {"sshd", "lockout"}}));
  // This is the identity's host name. The host facts answer the shorter "box", so the two sources
  // can be told apart.
  EXPECT_EQ(got.reply.at("agent").at("hostname"), "box.example.org");
}

// The fixture's rc.conf sets nginx_enable="NO", so the plain start is refused, and the same text
// must reach both the caller and the journal.
TEST_F(Tools, StartOfAServiceNotEnabledIsRefusedAndJournalled) {
  auto got = call("host.service_start", R"({"name":"nginx"})", asAgent("ops"));
  EXPECT_FALSE(got.ok);
  const std::string why =
      "refused: nginx is not enabled (nginx_enable does not read as YES), and rc does not start a service "
      "that is not. Enable it with host.service_enable, or pass once: true to do this without enabling it";
  EXPECT_EQ(got.text, why);
  // Fatal on purpose: the next check indexes the first line, which would be out of bounds on an
  // empty journal.
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0],
            "host: control: tool=host.service_start target=\"nginx\" by=\"agent:ops\" outcome=refused "
            "detail=" +
                base::Quote(why));

  got = call("host.service_start", R"({"name":"nginx","once":true})");
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(got.reply.at("verb"), "onestart");
  EXPECT_EQ(got.reply.at("action"), "start");
  EXPECT_EQ(got.reply.at("run").at("output"), "nginx onestart\n");
  EXPECT_EQ(
      journal().back(),
      "host: control: tool=host.service_start target=\"nginx\" by=\"unidentified\" outcome=done detail=\"\"");

  got = call("host.service_start", R"({"name":"plain"})");
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(got.reply.at("verb"), "start") << "a script without rcvar starts with the plain verb";
}

TEST_F(Tools, TheGuardHoldsWhateverTheArguments) {
  struct Case {
    std::string tool, args, id;
  };
  // Neither once nor allowLockout gets past the wrong guard: once does nothing for sshd, and
  // allowLockout, which does lift "lockout", has no effect on "self".
  const Case cases[] = {
      {"host.service_stop", R"({"name":"sshd"})", "protected-lockout"},
      {"host.service_restart", R"({"name":"sshd","once":true})", "protected-lockout"},
      {"host.service_disable", R"({"name":"sshd"})", "protected-lockout"},
      {"host.service_stop", R"({"name":"quorvane_host","allowLockout":true})", "protected-self"},
      {"host.service_restart", R"({"name":"quorvane_host","allowLockout":true})", "protected-self"},
      {"host.service_disable", R"({"name":"quorvane_host","allowLockout":true})", "protected-self"},
  };
  const std::string rcConf = root.Read("etc/rc.conf");
  for (const auto& c : cases) {
    // Dropping the opening brace of the arguments splices the action in front of them:
    // {"name":"sshd"} for host.service_stop becomes {"action":"host.service_stop","name":"sshd"}.
    // Plan and call are thus tested with the same arguments.
    auto pre = call("host.preflight", R"({"action":")" + c.tool + "\"," + c.args.substr(1));
    // A blocked plan is still a successful preflight reply; the block shows in blockers and
    // viable, not as an error.
    ASSERT_TRUE(pre.ok) << pre.text;
    EXPECT_EQ(str(pre.reply.at("blockers").at(0).at("id")), c.id) << c.tool << c.args;
    EXPECT_FALSE(pre.reply.at("viable").as_bool());
    auto got = call(c.tool, c.args);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text.rfind("refused: ", 0), 0u) << got.text;
    EXPECT_NE(journal().back().find("outcome=refused"), std::string::npos);
  }
  EXPECT_EQ(root.Read("etc/rc.conf"), rcConf) << "nothing was written";

  // The one override that works: allowLockout on a lockout service. The service keeps its
  // "lockout" mark in the reply, and the stop goes out as onestop although sshd is enabled.
  auto got = call("host.service_stop", R"({"name":"sshd","allowLockout":true})");
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(got.reply.at("verb"), "onestop");
  EXPECT_EQ(got.reply.at("service").at("protected"), "lockout");
}

TEST_F(Tools, AFailingScriptIsAnErrorWithItsOutput) {
  // The script sources this file after echoing its own line, so the error carries both lines,
  // "broken restart" and then the config error, without the final newline.
  root.Write("etc/broken.exit", "echo 'config error on line 3'; exit 1\n");
  auto got = call("host.service_restart", R"({"name":"broken"})");
  EXPECT_FALSE(got.ok);
  const std::string want = "broken restart failed with exit status 1: broken restart\nconfig error on line 3";
  EXPECT_EQ(got.text, want);
  EXPECT_EQ(journal().back(),
            "host: control: tool=host.service_restart target=\"broken\" by=\"unidentified\" "
            "outcome=failed detail=" +
                base::Quote(want));

  // A stop that leaves the service not running has done its job whatever
  // the script says.
  root.Write("etc/nginx.exit", "exit 1\n");
  // No pidfile has been written for nginx at this point, so it counts as not running. The exit
  // status 1 is still reported in run, but does not turn the call into an error.
  got = call("host.service_stop", R"({"name":"nginx"})");
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(got.reply.at("run").at("exit_code"), 1);
  EXPECT_EQ(got.reply.at("service").at("running"), "no");

  // Status: a failing answer from a service with a pidfile is "not running".
  root.Write("etc/nginx.exit", "exit 3\n");
  // The pidfile names this test process, which is certainly alive. The reply must nevertheless say
  // "no" with pid 0, because the script's own failing answer outweighs a live pid.
  root.Write("var/run/nginx.pid", std::to_string(::getpid()) + "\n");
  got = call("host.service_status", R"({"name":"nginx"})");
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(got.reply.at("service").at("running"), "no");
  EXPECT_EQ(got.reply.at("service").at("pid"), 0);
  EXPECT_EQ(got.reply.at("status").at("exit_code"), 3);
  // The broken script declares no pidfile, so the same exit status 3 is not enough to say "no" and
  // the state reads "unknown".
  root.Write("etc/broken.exit", "exit 3\n");
  got = call("host.service_status", R"({"name":"broken"})");
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(got.reply.at("service").at("running"), "unknown");
}

TEST_F(Tools, OneServiceCommandAtATime) {
  // Each run notes its start and end; two restarts at once must not overlap.
  root.Write("etc/broken.exit", "echo start >> " + root.Sub("runs") + "; sleep 0.3; echo end >> " +
                                    root.Sub("runs") + "; exit 0\n");
  // call() fills rows without a lock when it finds them empty, so leaving that to the two threads
  // would be a data race and could give each its own control object, with its own lock.
  rows = Rows(d);  // one control object for both callers, made before they start
  std::thread other([this] { call("host.service_restart", R"({"name":"broken"})"); });
  call("host.service_restart", R"({"name":"broken"})");
  // Joining first matters: the other restart may still be waiting or running when this thread's
  // call returns.
  other.join();
  // Overlapping runs would read start, start, end, end; the 0.3 second sleep makes that order very
  // likely if nothing serialises them. Every run of the script adds a pair whatever its verb, so
  // two pairs also mean two runs.
  EXPECT_EQ(root.Read("runs"), "start\nend\nstart\nend\n");
}

TEST_F(Tools, EnableAndDisable) {
  auto got = call("host.service_enable", R"({"name":"nginx"})");
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(got.reply.at("change").at("changed"), true);
  EXPECT_EQ(got.reply.at("service").at("enabled"), true);
  EXPECT_NE(root.Read("etc/rc.conf").find("nginx_enable=\"YES\""), std::string::npos);

  auto pre = call("host.preflight", R"({"action":"host.service_enable","name":"nginx"})");
  ASSERT_TRUE(pre.ok);
  EXPECT_EQ(str(pre.reply.at("warnings").at(0).at("message")),
            "nginx is already enabled (from " + root.Sub("etc/rc.conf") + ")");
  // Enabling twice is not an error: the second call reports changed as false and is still
  // journalled as done.
  got = call("host.service_enable", R"({"name":"nginx"})");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.reply.at("change").at("changed"), false);
  EXPECT_NE(journal().back().find("outcome=done"), std::string::npos);

  // A live pid, this process's own, makes nginx look running. Disabling only edits rc.conf, so the
  // plan has to warn that the service carries on.
  root.Write("var/run/nginx.pid", std::to_string(::getpid()) + "\n");
  pre = call("host.preflight", R"({"action":"host.service_disable","name":"nginx"})");
  ASSERT_TRUE(pre.ok);
  EXPECT_EQ(pre.reply.at("warnings").at(0).at("id"), "still-running");
  EXPECT_EQ(
      pre.reply.at("would"),
      "set nginx_enable=\"NO\" in rc.conf, in the file that already sets it or else the first rc.conf, by an "
      "atomic rewrite that keeps the rest of the file; nothing is started or stopped");

  got = call("host.service_enable", R"({"name":"plain"})");
  EXPECT_EQ(got.text,
            "refused: plain has no enable setting to change: its script declares no rcvar, so rc runs it "
            "whenever its turn comes");
}

TEST_F(Tools, PlansOfBadNames) {
  struct Case {
    std::string args, id, message;
  };
  // Three stages of failure: no name given, a name that cannot be one because of its slash, and a
  // well-formed name that has no script in either directory.
  const Case cases[] = {
      {R"({"action":"host.service_status"})", "bad-name",
       "name: which service? Take a name from host.service_list"},
      {R"({"action":"host.service_status","name":"a/b"})", "bad-name",
       "name: \"a/b\" is not a service name; take one from host.service_list"},
      {R"({"action":"host.service_status","name":"nope"})", "no-such-service",
       "no such service: nope is not a script in " + root.Sub("etc/rc.d") + " or " +
           root.Sub("usr/local/etc/rc.d")},
  };
  for (const auto& c : cases) {
    auto pre = call("host.preflight", c.args);
    ASSERT_TRUE(pre.ok) << pre.text;
    EXPECT_EQ(str(pre.reply.at("blockers").at(0).at("id")), c.id);
    EXPECT_EQ(str(pre.reply.at("blockers").at(0).at("message")), c.message);
    // With no usable service there is nothing to describe, so would is present but empty.
    EXPECT_EQ(pre.reply.at("would"), "");
  }
  // Empty arguments decode as {}, so the missing name is found by the plan, not the decoder. That
  // is why the text begins with "refused: " and then repeats the preflight message.
  auto got = call("host.service_start", "");
  EXPECT_EQ(got.text, "refused: name: which service? Take a name from host.service_list");
}

TEST_F(Tools, PreflightArguments) {
  const std::string nine =
      "host.service_list, host.service_status, host.service_start, host.service_stop, host.service_restart, "
      "host.service_enable, host.service_disable, host.reboot, host.shutdown";
  struct Case {
    std::string args, want;
  };
  // In the service_list case "name" is reported although "once" comes first in the text, and only
  // one stray name is mentioned. In the reboot case allowLockout is refused even though its value
  // is false: being given is what counts.
  const Case cases[] = {
      {"{}", "action: which tool? One of " + nine},
      {R"({"action":"host.info"})", "action: \"host.info\" is not a tool this answers for; one of " + nine},
      {R"({"action":"host.service_list","once":true,"name":"x"})",
       "arguments: \"name\" is not an argument of host.service_list; send only the arguments in its input "
       "schema"},
      {R"({"action":"host.reboot","allowLockout":false})",
       "arguments: \"allowLockout\" is not an argument of host.reboot; send only the arguments in its input "
       "schema"},
      {R"({"action":"host.service_stop","name":"sshd","confirm":"box"})",
       "arguments: \"confirm\" is not an argument of host.service_stop; send only the arguments in its input "
       "schema"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("host.preflight", c.args).text, c.want) << c.args;
}

// Each flush of an enable or a disable failing in turn, the file's (before
// the rename) and the directory's (after it): the reply agrees with
// rc.conf, the journal with the reply, and the next start's settle leaves
// no temporary and the service reading as the reply said.
struct FlushCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  std::string name;
  std::string tool;
  bool files;  // the flush of the new file, else of its directory
};

class EnableFlush : public Tools, public testing::WithParamInterface<FlushCase> {};

TEST_P(EnableFlush, TheReplyAgreesWithTheDisk) {
  const FlushCase& c = GetParam();
  const bool enable = c.tool == "host.service_enable";
  // The file starts with the opposite setting so that the call has a real change to write; an
  // unchanged setting would give the flushes nothing to do with the reply.
  const std::string before = enable ? "nginx_enable=\"NO\"" : "nginx_enable=\"YES\"";
  const std::string after = enable ? "nginx_enable=\"YES\"" : "nginx_enable=\"NO\"";
  int failed = 0, warned = 0;
  // Fails flush 1, then flush 2 and so on, until a call makes fewer flushes than nth. With one
  // flush of the kind per call, round 1 meets the fault and round 2 runs clean and breaks.
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE(c.tool + (c.files ? ": file" : ": directory") + " flush " + std::to_string(nth) + " failing");
    root.Write("etc/rc.conf", "sshd_enable=\"YES\"\n" + before + "\n");
    Called got;
    int counted = 0;
    {
      if (c.files) {
        fsutil::testing::FileFlushFault fault(nth);
        got = call(c.tool, R"({"name":"nginx"})");
        // Read while the fault is still in scope. The result is used as the number of flushes the
        // call made, which tells whether the nth was ever reached.
        counted = fsutil::testing::FailFileFlush(0);
      } else {
        fsutil::testing::DirFlushFault fault(nth);
        got = call(c.tool, R"({"name":"nginx"})");
        counted = fsutil::testing::FailDirFlush(0);
      }
    }
    const std::string line = journal().back();
    const std::string text = root.Read("etc/rc.conf");
    // The fault was never reached, so this round must look like an ordinary success with no
    // warnings, and it ends the loop.
    if (counted < nth) {
      ASSERT_TRUE(got.ok) << got.text;
      EXPECT_TRUE(got.reply.at("warnings").as_array().empty());
      EXPECT_TRUE(line.ends_with("outcome=done detail=\"\"")) << line;
      break;
    }
    // An error reply promises that nothing changed, so rc.conf must still hold the old setting.
    // This is the outcome when the new file's flush fails, before the rename.
    if (!got.ok) {
      ++failed;
      EXPECT_TRUE(got.text.ends_with(": input/output error; nothing was changed; check the disk and repeat the call")) << got.text;
      EXPECT_NE(line.find("outcome=failed detail=" + base::Quote(got.text)), std::string::npos) << line;
      EXPECT_NE(text.find(before), std::string::npos) << text;
    } else {
      // After the rename the new setting is already in place, so a failed directory flush cannot
      // be reported as a failure. The call succeeds with one warning, and the journal's detail
      // repeats that warning.
      ++warned;
      EXPECT_EQ(got.reply.at("change").at("changed"), true);
      EXPECT_EQ(got.reply.at("service").at("enabled"), enable);
      const auto& warnings = got.reply.at("warnings").as_array();
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].at("id"), "unflushed");
      const std::string said = str(warnings[0].at("message"));
      EXPECT_EQ(said, "the change was made, but the directory " + root.Sub("etc") +
                          " could not be flushed to disk: input/output error; it may not survive a crash");
      EXPECT_NE(line.find("outcome=done detail=" + base::Quote(said)), std::string::npos) << line;
      EXPECT_NE(text.find(after), std::string::npos) << text;
    }
    // The next start.
    EXPECT_FALSE(d.services->Settle());
    EXPECT_TRUE(testsupport::HiddenNames(root.Sub("etc")).empty());
    auto s = d.services->Get("nginx");
    ASSERT_TRUE(s.ok()) << s.error().Text();
    // A successful reply means the requested state, a failed one the opposite. For disable_file,
    // enable is false, so after the failed round nginx must still read as enabled.
    EXPECT_EQ(s->Enabled, got.ok ? enable : !enable);
  }
  // Guards against a loop that passes without meeting a fault: each file case must fail exactly
  // once and each directory case must warn exactly once.
  EXPECT_EQ(failed, c.files ? 1 : 0);
  EXPECT_EQ(warned, c.files ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Control, EnableFlush,
                         testing::Values(FlushCase{"enable_file", "host.service_enable", true},
                                         FlushCase{"enable_directory", "host.service_enable", false},
                                         FlushCase{"disable_file", "host.service_disable", true},
                                         FlushCase{"disable_directory", "host.service_disable", false}),
                         [](const testing::TestParamInfo<FlushCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tools::control
