/*
 * Checks that checkAdapters, which writes the adapter rows to a stream and returns an exit status,
 * and logAdapters, which sends the same answers to the log, agree on what the host offers. Each
 * Case fills a HostDeps with real, null or placeholder adapters, and the fakes supply the
 * host-control answers. The parameterised test builds adapterTable from that record once for each
 * report and compares the full text. A last test feeds checkAdapters hand-made rows to pin down
 * which refusals change its status.
 */
#include "cmd/quorvane-host/check.h"

#include <sstream>

#include <gtest/gtest.h>

#include "host/facts/kernel.h"
#include "host/usage/testing/recorder.h"
#include "internal/base/log.h"

namespace cmd {
namespace {

// Host-control adapters whose answer the test chooses.
struct FakeServices : rcd::Services {
  // A default Error means no failure, so a fake left alone reports itself available; setting err
  // makes it refuse with that text.
  base::Error err;
  base::Error Available() const override { return err; }
  base::Result<rcd::Service> Get(std::string_view) const override { return err; }
  base::Result<std::vector<rcd::Service>> List() const override { return err; }
  base::Error SetEnabled(std::string_view, bool, rcd::Change&, base::Made&) const override { return err; }
};
// Keeps its default err in both cases, so the runner row reads offered although Run would fail:
// the answer comes from Available, not from a trial run.
struct FakeRunner : svcrun::Runner {
  base::Error err;
  base::Error Available() const override { return err; }
  base::Result<svcrun::Result> Run(std::string_view, std::string_view) const override {
    return base::Error::New("not run");
  }
};
struct FakeInit : power::Init {
  base::Error err;
  base::Error Available() const override { return err; }
  base::Error Signal(std::string_view) const override { return base::Error::New("not sent"); }
};

struct Case {
  std::string name;
  std::shared_ptr<hostfacts::Source> facts;
  std::shared_ptr<pkgowner::Database> owners;
  std::shared_ptr<pkginventory::Source> packages;
  base::Error init;       // the init adapter's answer
  std::string usageDown;  // why the recorder's source is not available; "" for no recorder
  std::string wantCheck;
  std::string wantLog;
};

class Report : public testing::TestWithParam<Case> {};

// Both reports come from the same rows. Without a recorder the usage row
// asks the source the recorder would sample, which Linux offers too.
TEST_P(Report, CheckAndLogSayTheSame) {
  const auto& c = GetParam();
  auto services = std::make_shared<FakeServices>();
  // Both cases refuse services with this text, which the wanted strings repeat in brackets word
  // for word.
  services->err = base::Error::New("services are not available: none of /etc/rc.d exists");
  auto init = std::make_shared<FakeInit>();
  init->err = c.init;
  HostDeps d;
  d.facts = c.facts;
  d.owners = c.owners;
  d.packages = c.packages;
  // An empty usageDown leaves d.usage null; otherwise the source's down error has to reach both
  // reports as the reason in brackets.
  if (!c.usageDown.empty()) {
    auto src = std::make_shared<usage::testing::FakeSource>();
    src->down = base::Error::New(c.usageDown);
    d.usage = usage::New(src, usage::SystemClock, "", [](std::string_view) {});
  }
  d.services = services;
  d.runner = std::make_shared<FakeRunner>();
  d.power = power::NewController(init);

  std::ostringstream out;
  // The status is 1 in both cases because neither has a working package adapter: they are null in
  // the first and placeholders in the second. The refused services alone would not change it.
  EXPECT_EQ(checkAdapters(out, adapterTable(d)), 1);
  EXPECT_EQ(out.str(), c.wantCheck);

  std::string log;
  // Drops the 20 characters ahead of the message so they play no part in the comparison; substr
  // throws if a line is shorter. Newlines come with the lines, since the sink adds none.
  auto old = base::SetLogSink([&log](std::string_view line) { log += line.substr(20); });
  logAdapters(adapterTable(d));
  // The sink refers to the local log, so the old one must be back before log goes out of scope.
  base::SetLogSink(old);
  EXPECT_EQ(log, c.wantLog);
}

// What null adapters give: <nil> where the adapter's name would stand, with a reason after it.
const std::string kNoPackages =
    "package ownership: <nil> (unavailable: package ownership is not available: no adapter was built)\n"
    "package inventory: <nil> (unavailable: the package inventory is not available: no adapter was built)\n";
// Starts with a semicolon because the log puts host facts and both package answers on one line,
// where the check gives each its own.
const std::string kNoPackagesLog =
    "; package ownership from <nil> (unavailable: package ownership is not available: no adapter was built); "
    "package inventory from <nil> (unavailable: the package inventory is not available: no adapter was "
    "built)\n";
const std::string kPlaceholders =
    "package ownership: no adapter (unavailable: no pkg here)\n"
    "package inventory: no adapter (unavailable: no inventory here)\n";
const std::string kPlaceholdersLog =
    "; package ownership from no adapter (unavailable: no pkg here); package inventory from no adapter "
    "(unavailable: no inventory here)\n";
// Serves as both the init adapter's error and the expected reason, so the two cannot drift apart.
const std::string kJail =
    "power control is not available: the agent runs in a jail, which cannot reboot or power off its host";

INSTANTIATE_TEST_SUITE_P(
    Adapters, Report,
    testing::Values(
        Case{
            "kernel_facts",
            hostfacts::Default(),
            nullptr,
            nullptr,
            {},
            "",
            "host facts: *hostfacts.kernel\n" + kNoPackages +
                "services: not offered (services are not available: none of /etc/rc.d exists)\n"
                "running services: offered\nreboot and power off: offered\n"
                "usage history: offered\n",
            "host: host facts from *hostfacts.kernel" + kNoPackagesLog +
                "host: services: not offered (services are not available: none of /etc/rc.d exists); running "
                "them: offered; reboot and power off: offered\n"
                "host: usage history: offered\n"},
        Case{
            "placeholders_in_a_jail", std::make_shared<hostfacts::Unavailable>("no kernel here"),
            std::make_shared<pkgowner::Unavailable>("no pkg here"),
            std::make_shared<pkginventory::Unavailable>("no inventory here"), base::Error::New(kJail),
            "the kernel's counters cannot be read here",
            "host facts: nothing (no kernel here)\n" + kPlaceholders +
                "services: not offered (services are not available: none of /etc/rc.d exists)\n"
                "running services: offered\nreboot and power off: not offered (" +
                kJail +
                ")\n"
                "usage history: not offered (the kernel's counters cannot be read here)\n",
            "host: host facts from nothing (no kernel here)" + kPlaceholdersLog +
                "host: services: not offered (services are not available: none of /etc/rc.d exists); running "
                "them: offered; reboot and power off: not offered (" +
                kJail +
                ")\n"
                "host: usage history: not offered (the kernel's counters cannot be read here)\n"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(CheckAdapters, OnlyARequiredAdapterThatDoesNotAnswerFailsTheCheck) {
  auto row = [](bool required, bool answers) {
    // Captures answers by value, because the callable runs after row has returned and its
    // parameters are gone.
    return AdapterRow{.check = "x", .required = required, .available = [answers] {
                        return answers ? base::Error{} : base::Error::New("no");
                      }};
  };
  std::ostringstream out;
  EXPECT_EQ(checkAdapters(out, {row(true, true), row(false, false)}), 0);
  EXPECT_EQ(out.str(), "x: offered\nx: not offered (no)\n");
  // The stream still holds the first call's lines, so only the status is compared here.
  EXPECT_EQ(checkAdapters(out, {row(true, false), row(false, true)}), 1);
}

}  // namespace
}  // namespace cmd
