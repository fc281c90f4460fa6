// The control group's test fixture: an rc tree with a stand-in service(8),
// the adapters over it, and the group's rows.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "testsupport/tempdir.h"
#include "tools/control/control.h"
#include "tools/control/internal.h"

namespace tools::control {

namespace json = boost::json;

// Host facts that answer only a host name.
struct NamedFacts : hostfacts::Source {
  std::string name;
  base::Result<std::vector<hostfacts::Filesystem>> Filesystems() override {
    return std::vector<hostfacts::Filesystem>{};
  }
  base::Result<hostfacts::Info> Info() override {
    hostfacts::Info i;
    i.Hostname = name;
    return i;
  }
};

// An init that records what it was asked.
struct RecordingInit : power::Init {
  base::Error available;
  mutable std::vector<std::string> asked;
  base::Error Available() const override { return available; }
  base::Error Signal(std::string_view action) const override {
    asked.emplace_back(action);
    return {};
  }
};

// A timer the test fires by hand.
struct ManualTimer {
  std::function<void()> fn;
  power::After after() {
    return [this](std::chrono::seconds, std::function<void()> f) {
      fn = std::move(f);
      return std::function<bool()>([] { return true; });
    };
  }
};

// An rc tree with a stand-in service(8), the control object's adapters over
// it, and the group's rows by name.
class Tools : public testing::Test {
 protected:
  testsupport::TempDir root;
  // Calls made from several threads at once log at once: the lines are
  // kept under logMu.
  mutable std::mutex logMu;
  std::vector<std::string> log;
  std::shared_ptr<RecordingInit> init = std::make_shared<RecordingInit>();
  std::shared_ptr<NamedFacts> facts = std::make_shared<NamedFacts>();
  ManualTimer timer;
  std::string hostname = "box.example.org";
  Deps d;

  Tools() {
    root.Write("usr/sbin/service",
               "#!/bin/sh\nfor d in " + root.Sub("etc/rc.d") + " " + root.Sub("usr/local/etc/rc.d") +
                   "; do [ -x \"$d/$1\" ] && exec \"$d/$1\" \"$2\"; done\nexit 1\n",
               0755);
    service("etc/rc.d", "sshd", "");
    service("etc/rc.d", "quorvane_host", "");
    service("usr/local/etc/rc.d", "nginx", "pidfile=\"/var/run/nginx.pid\"\n");
    service("usr/local/etc/rc.d", "broken", "");
    root.Write("usr/local/etc/rc.d/plain", "#!/bin/sh\nname=plain\necho plain \"$1\"\n", 0755);
    root.Write("etc/rc.conf",
               "sshd_enable=\"YES\"\nquorvane_host_enable=\"YES\"\nnginx_enable=\"NO\"\n"
               "broken_enable=\"YES\"\n");
    facts->name = "box";
    rcd::Layout layout{{root.Sub("etc/rc.d"), root.Sub("usr/local/etc/rc.d")},
                       root.Sub("etc/defaults/rc.conf"),
                       {root.Sub("etc/rc.conf"), root.Sub("etc/rc.conf.local")},
                       {root.Sub("etc/rc.conf.d"), root.Sub("usr/local/etc/rc.conf.d")}};
    auto logf = [this](const std::string& line) {
      std::lock_guard lock(logMu);
      log.push_back(line);
    };
    d.facts = facts;
    d.identity = [this] {
      agent::Identity id;
      id.AgentID = "h-1/host/i-1";
      id.SystemID = "h-1";
      id.Hostname = hostname;
      return id;
    };
    d.services = std::make_shared<rcd::System>(layout, root.path());
    d.runner = std::make_shared<svcrun::Program>(svcrun::ProgramSettings{
        root.Sub("usr/sbin/service"), layout.ScriptDirs, std::chrono::seconds(20), 65536, logf});
    d.power = power::NewControllerWith(
        init, timer.after(), [] { return base::Time::FromUnix(1792397103); }, logf);
    d.guard = rcd::Guard{{"quorvane_host"}, {"sshd", "netif", "routing"}};
    d.logf = logf;
  }

  // A script that reads its verb: "exit N" in etc/<name>.exit makes it exit
  // N; it echoes what it was asked.
  void service(const std::string& dir, const std::string& name, const std::string& extra) {
    root.Write(dir + "/" + name,
               "#!/bin/sh\nname=" + name + "\nrcvar=" + name + "_enable\n" + extra + "echo \"" + name +
                   " $1\"\n[ -f " + root.Sub("etc/" + name + ".exit") + " ] && . " +
                   root.Sub("etc/" + name + ".exit") + "\nexit 0\n",
               0755);
  }

  struct Called {
    bool ok = false;
    std::string text;   // the error's text
    json::value reply;  // the reply when ok
  };

  // The rows are made once, at the first call, as registration makes them
  // once: the one-command-at-a-time lock belongs to that one control object.
  std::vector<Row> rows;

  Called call(const std::string& tool, std::string_view args, const mcp::Context& ctx = mcp::Context{}) {
    if (rows.empty()) rows = Rows(d);
    for (const auto& row : rows) {
      if (row.spec.Name != tool) continue;
      auto r = row.handler(ctx, args);
      if (!r) return {false, r.error().Text(), {}};
      auto text = r->Encode();
      EXPECT_TRUE(text.ok());
      return {true, "", json::parse(*text)};
    }
    ADD_FAILURE() << "no row " << tool;
    return {};
  }

  std::vector<std::string> journal() const {
    std::lock_guard lock(logMu);
    std::vector<std::string> out;
    for (const auto& l : log) {
      if (l.rfind("host: control: ", 0) == 0) out.push_back(l);
    }
    return out;
  }
};

// A reply member as text: a string's contents, anything else as JSON.
inline std::string str(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

inline mcp::Context asAgent(std::string name) {
  mcp::Context c;
  c.agent = std::move(name);
  return c;
}

}  // namespace tools::control
