/*
 * Tests the package tools through a registry, over adapters that load a test library from a fake
 * host root. host.Write scripts the package database, call runs a tool, and the reply is compared
 * as exact JSON text, member order included. PackageTools wires loaders, adapters and registry
 * together, and its TearDown checks that nothing in the library was left open. The last two tests
 * build their own Deps to cover a source that gives no reason and a root with no library.
 */
#include "tools/packages/packages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/packages/testing/host.h"

namespace tools::packages {
namespace {

using fakepkg::Host;
using fakepkg::Variant;

constexpr long kT1 = 1792397103;  // 2026-10-19T08:05:03Z

// The start of each full reply that comes from the fixture's tools. It must agree with identity()
// below.
constexpr std::string_view kAgent =
    R"("agent":{"agent_id":"sys-1/host/i-1","system_id":"sys-1","hostname":"fw1","version":"0.2.20261019.2"})";

agent::Identity identity() {
  agent::Identity id;
  id.AgentID = "sys-1/host/i-1";
  id.SystemID = "sys-1";
  id.Hostname = "fw1";
  id.Version = "0.2.20261019.2";
  return id;
}

// A tool's reply as its JSON text, or the error's text.
struct Call {
  std::string reply;
  std::string error;
};

// Unlike a parsed comparison, the returned text also fixes the order of members and which empty
// ones are left out.
Call call(const mcp::Registry& reg, std::string_view tool, std::string_view args) {
  auto r = reg.CallContext(mcp::Context{}, tool, args);
  if (!r) return {"", r.error().Text()};
  auto text = r->Encode();
  return text ? Call{*text, ""} : Call{"", text.error().Text()};
}

// Numbers the paths so that they differ, with a comma before every one but the first: paths(2)
// gives {"paths":["/usr/bin/f0","/usr/bin/f1"]}.
std::string paths(size_t n) {
  std::string out = R"({"paths":[)";
  for (size_t i = 0; i < n; ++i) out += (i ? ",\"/usr/bin/f" : "\"/usr/bin/f") + std::to_string(i) + "\"";
  return out + "]}";
}

// The group's rows over adapters of their own on a host root that holds the
// test library, so every test loads a fresh copy with fresh counters.
class PackageTools : public testing::Test {
 protected:
  // The inventory adapter is built on the owner adapter, so a library problem found by the latter
  // also shows in the inventory's error. The variant selects which test library the root holds.
  explicit PackageTools(Variant v = Variant::kFull)
      : host(v),
        owners(std::make_shared<pkgowner::libpkg>(ownerLoader)),
        inventory(std::make_shared<pkginventory::libpkg>(owners, inventoryLoader)) {
    Deps d;
    d.owners = owners;
    d.packages = inventory;
    d.identity = identity;
    base::Error err = registerAll(reg, Rows(d));
    EXPECT_FALSE(err) << err.Text();
  }

  // Every database opened was closed and every lock, iterator and record
  // released, whatever the call answered.
  void TearDown() override { EXPECT_EQ(fakepkg::Leftovers(host.Counters()), "") << host.LastMisuse(); }

  // Members are constructed in this order and destroyed in reverse. The host must come first and
  // the loaders before the adapters built from them; at the end the registry goes first and the
  // host root last.
  Host host;
  pkgload::OwnerLoader ownerLoader;
  pkgload::InventoryLoader inventoryLoader;
  std::shared_ptr<pkgowner::libpkg> owners;
  std::shared_ptr<pkginventory::libpkg> inventory;
  mcp::Registry reg;
};

TEST_F(PackageTools, OwnerRefusesBadArgumentsBeforeTheLibrary) {
  struct Case {
    std::string name;
    std::string args;
    std::string want;
  };
  std::string oversized = R"({"paths":["/a"]})" + std::string(pkgowner::kMaxArgumentBytes, ' ');
  // Cuts the padded text to exactly one byte over the limit. It is valid JSON with a valid path,
  // so its size is the one thing that can be refused.
  oversized.resize(pkgowner::kMaxArgumentBytes + 1);
  const Case cases[] = {
      {"null", "null", "paths: name at least one file"},
      {"empty_object", "{}", "paths: name at least one file"},
      {"empty_list", R"({"paths":[]})", "paths: name at least one file"},
      {"sixty_five", paths(65), "paths: at most 64 per call, got 65; ask in batches of 64"},
      {"relative_with_a_glob", R"({"paths":["usr/bin/*"]})",
       R"(paths: "usr/bin/*" is not absolute; give the full path from /)"},
      {"not_clean", R"({"paths":["/usr/local/bin/ok","/usr//lib/../sbin/"]})",
       R"(paths: "/usr//lib/../sbin/" is not clean; use "/usr/sbin")"},
      {"nul", R"({"paths":["/usr/bin/a\u0000b"]})", "paths: a path cannot contain NUL; remove it"},
      {"pattern", R"({"paths":["/usr/bin/[ab]"]})", R"(paths: "/usr/bin/[ab]" is a pattern; name files)"},
      {"unknown_name", R"({"path":["/usr/bin/a"]})",
       R"(arguments: json: unknown field "path"; send only the arguments in the tool's input schema)"},
      {"not_an_object", R"(["/usr/bin/a"])", "arguments: must be a JSON object; send {} when there are none"},
      {"oversized", oversized,
       "arguments: 393537 bytes is more than 64 paths can need; ask about fewer files at a time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call got = call(reg, "host.package_owner", c.args);
    EXPECT_EQ(got.error, c.want);
  }
  // After eleven refused calls the library has still not been loaded, which proves that the
  // arguments are checked first.
  EXPECT_FALSE(host.Loaded());
}

TEST_F(PackageTools, OwnerAnswersInRequestOrder) {
  // The script gives the package and the one file it records. Nothing claims /etc/rc.conf, so that
  // answer has owned=false and no package, version or origin members.
  host.Write(host.Baseline() +
             "package quorvane-host 0.2.0 sysutils/quorvane-host FreeBSD\n"
             "file quorvane-host /usr/local/sbin/quorvane-host\n");
  // The largest argument text is read: 64 paths padded to the cap.
  std::string args = R"({"paths":["/usr/local/sbin/quorvane-host","/etc/rc.conf"]})";
  // Pads with spaces to exactly the limit, one byte less than the refused text in the test above.
  args.resize(pkgowner::kMaxArgumentBytes, ' ');
  Call got = call(reg, "host.package_owner", args);
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.reply,
            "{" + std::string(kAgent) +
                R"(,"owners":[{"path":"/usr/local/sbin/quorvane-host","owned":true,)"
                R"("package":"quorvane-host","version":"0.2.0","origin":"sysutils/quorvane-host"},)"
                R"({"path":"/etc/rc.conf","owned":false}]})");
}

TEST_F(PackageTools, PackagesReplyAndItsLocalTimes) {
  host.WriteCatalogue("FreeBSD", kT1, 500000000);
  // FreeBSD lists pkg at the installed version, so pkg is current, and curl 8.5.0 against the
  // installed 8.4.0, so curl is an update. Local has no catalogue on disk and reports a problem,
  // but one catalogue was read, so compared is still true.
  host.Write(host.Baseline() +
             "repo FreeBSD enabled 0\nrepo Local enabled 8\n"
             "entry FreeBSD pkg 2.8.4_2\nentry FreeBSD curl 8.5.0\n"
             "package curl 8.4.0 misc/curl FreeBSD\n");
  EXPECT_EQ(
      call(reg, "host.packages", R"({"verbose":true})").error,
      R"(arguments: json: unknown field "verbose"; send only the arguments in the tool's input schema)");
  // The unknown argument was refused before the library was needed.
  EXPECT_FALSE(host.Loaded());

  Call got;
  {
    // POSIX writes the offset with its sign reversed, so -5:30 means five and a half hours ahead
    // of UTC. The catalogue time 08:05:03.5 UTC must therefore be shown as 13:35:03.5+05:30.
    testsupport::ScopedEnv tz("TZ", "<+0530>-5:30");
    tzset();
    got = call(reg, "host.packages", "");
  }
  // The C library keeps the zone it last read, so it has to read TZ again once the test's value is
  // out of scope. Otherwise later tests could run in this zone.
  tzset();
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(
      got.reply,
      "{" + std::string(kAgent) +
          R"(,"packages":[{"name":"pkg","version":"2.8.4_2","origin":"ports-mgmt/pkg","repository":"FreeBSD",)"
          R"("state":"current","remoteVersion":"2.8.4_2","remoteRepository":"FreeBSD"},)"
          R"({"name":"curl","version":"8.4.0","origin":"misc/curl","repository":"FreeBSD","state":"update",)"
          R"("remoteVersion":"8.5.0","remoteRepository":"FreeBSD"}],)"
          R"("catalogues":[{"name":"FreeBSD","read":true,"modified":"2026-10-19T13:35:03.5+05:30"},)"
          R"({"name":"Local","read":false,"problem":"no catalogue on disk; fetch it with pkg update on the )"
          R"(host"}],"compared":true})");
}

TEST_F(PackageTools, LibraryFailuresPassThroughAndReleaseEverything) {
  struct Case {
    std::string name;
    std::string tool;
    std::string lines;
    std::string want;
  };
  // Each row scripts one failure at a different stage: opening, locking, looking up a file and
  // reading the list. TearDown then checks that these early exits released what they held.
  const Case cases[] = {
      {"open", "host.package_owner", "fail open\n",
       "the package database could not be opened; check it with pkg check on the host"},
      {"lock", "host.packages", "fail lock\n",
       "libpkg refused the package database's read lock; ask again shortly, and check it with pkg check on "
       "the host if it persists"},
      {"which", "host.package_owner", "fail which\n",
       "the package database could not answer for /usr/bin/a; check it with pkg check on the host"},
      {"list_break", "host.packages", "list-break 0\n",
       "the package database could not be read to the end; check it with pkg check on the host"},
  };
  // Loaded and release-checked once, then each failure on a loaded library.
  host.Write(host.Baseline());
  ASSERT_FALSE(owners->Available());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the baseline again, so the failure of the previous row is no longer in force.
    host.Write(host.Baseline() + c.lines);
    std::string args = c.tool == "host.packages" ? "{}" : R"({"paths":["/usr/bin/a"]})";
    EXPECT_EQ(call(reg, c.tool, args).error, c.want);
  }
}

// The same adapters are used before and after the change, so a refusal for the wrong release must
// not be remembered. Version 2.8.4_2 is accepted against 2.8.4: the part after the underscore does
// not count as a different release.
TEST_F(PackageTools, ReleaseMismatchThenTheRightRelease) {
  host.Write(host.Baseline("2.9.0"));
  const std::string mismatch =
      "package ownership is not available: libpkg release mismatch: the host has pkg 2.9.0 and this agent "
      "was built against 2.8.4; rebuild the agent against the installed pkg";
  EXPECT_EQ(call(reg, "host.package_owner", R"({"paths":["/usr/bin/a"]})").error, mismatch);
  // The inventory adds its own prefix to the reason the owner adapter gives.
  EXPECT_EQ(call(reg, "host.packages", "{}").error, "the package inventory is not available: " + mismatch);

  host.Write(host.Baseline("2.8.4_2"));
  EXPECT_EQ(call(reg, "host.package_owner", R"({"paths":["/usr/bin/a"]})").error, "");
  EXPECT_EQ(call(reg, "host.packages", "{}").error, "");
}

class PackageToolsWithoutRepoQuery : public PackageTools {
 protected:
  // Passes the variant up to the fixture, so the rest of the wiring is the same as in the other
  // tests.
  PackageToolsWithoutRepoQuery() : PackageTools(Variant::kWithoutRepoQuery) {}
};

// A library without pkgdb_repo_query costs the host just the inventory. Ownership lookups do not
// need that function and must go on working.
TEST_F(PackageToolsWithoutRepoQuery, OwnershipAnswersAndTheInventoryIsRefused) {
  host.Write(host.Baseline());
  EXPECT_EQ(call(reg, "host.package_owner", R"({"paths":["/usr/local/lib/libpkg.so.4"]})").error, "");
  EXPECT_EQ(call(reg, "host.packages", "{}").error,
            "the package inventory is not available: libpkg.so.4: libpkg lacks pkgdb_repo_query; install or "
            "reinstall pkg on the host");
}

// A source that answers an inventory with nothing compared and no reason.
struct SilentSource : pkginventory::Source {
  // An empty error means success, so the source counts as available and the reply depends on
  // Installed alone.
  base::Error Available() override { return {}; }
  base::Result<pkginventory::Inventory> Installed() override { return pkginventory::Inventory{}; }
};

// Owners and identity are left unset: both rows still register, and the reporter's members come
// out as empty strings. The problem text is the tool's own, added because the source gave none.
TEST(PackageToolsReply, NothingComparedAlwaysSaysWhy) {
  Deps d;
  d.packages = std::make_shared<SilentSource>();
  mcp::Registry reg;
  ASSERT_FALSE(registerAll(reg, Rows(d)));
  Call got = call(reg, "host.packages", "null");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(
      got.reply,
      R"({"agent":{"agent_id":"","system_id":"","hostname":"","version":""},"packages":[],"catalogues":[],)"
      R"("compared":false,"problem":"no catalogue was compared; fetch the catalogues with pkg update on the )"
      R"(host"})");
}

TEST(PackageToolsReply, WithoutTheLibraryBothRefuseWithItsReason) {
  testsupport::FakeRoot root;  // no library in it
  pkgload::OwnerLoader ol;
  pkgload::InventoryLoader il;
  Deps d;
  d.owners = std::make_shared<pkgowner::libpkg>(ol);
  d.packages = std::make_shared<pkginventory::libpkg>(d.owners, il);
  mcp::Registry reg;
  ASSERT_FALSE(registerAll(reg, Rows(d)));
  std::string owner = call(reg, "host.package_owner", R"({"paths":["/usr/bin/a"]})").error;
  // Only the start is fixed here, up to the library's name; the loader's own reason follows it.
  EXPECT_TRUE(owner.starts_with("package ownership is not available: libpkg.so.4: ")) << owner;
  // Reuses the whole ownership error, so the two tools must give the same reason word for word.
  EXPECT_EQ(call(reg, "host.packages", "{}").error, "the package inventory is not available: " + owner);
}

}  // namespace
}  // namespace tools::packages
