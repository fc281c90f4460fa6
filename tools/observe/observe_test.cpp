/*
 * Runs the host tools through an mcp::Registry and holds their replies against the running
 * machine, a scripted facts source or a test artifact source. depsWith builds the dependencies,
 * Rows turns them into tool rows, registerAll enters those in the registry, and call sends
 * argument text through it and parses the encoded reply. The Observe fixture uses the default
 * facts, the ObserveFacts tests a FakeFacts they can change between calls, and the artifact tool
 * tests a FakeRoot with a catalogue pointed at a chosen source. Check a call's error first: a
 * refused call leaves the reply null, and looking up a member in it throws.
 */
#include "tools/observe/observe.h"

#include <cerrno>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "host/artifact/testing/source.h"
#include "host/facts/kernel.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "internal/proc/run.h"
#include "testsupport/fakeroot.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace tools::observe {
namespace {

namespace json = boost::json;

// The expected replies below repeat these values literally, so a change here must be made there
// too. HostID (h-1) differs from the last part of AgentID (i-1), so a reply that mixes up the two
// fails.
agent::Identity identity() {
  agent::Identity id;
  id.AgentID = "sys-1/host/i-1";
  id.SystemID = "sys-1";
  id.HostID = "h-1";
  id.Hostname = "fw1";
  id.Service = "host";
  id.Version = "0.2.20261019.2";
  return id;
}

// The artifact tests pass a null source, which works because they call no tool that reads facts.
// The stamp repeats the host and agent names of identity(), and the two must stay in step.
Deps depsWith(std::shared_ptr<hostfacts::Source> facts) {
  Deps d;
  d.facts = std::move(facts);
  d.identity = identity;
  d.stamp = [] { return domain::HostStamp{"h-1", "fw1", "sys-1/host/i-1"}; };
  return d;
}

// A tool's reply as parsed JSON, or the error's text.
struct Call {
  json::value reply;
  std::string error;
};

// A refused call and a reply that cannot be encoded both come back as error text with a null
// reply. An empty error therefore means that the reply was encoded and parsed; text that is not
// JSON makes json::parse throw, which fails the test.
Call call(const mcp::Registry& reg, std::string_view tool, std::string_view args) {
  auto r = reg.CallContext(mcp::Context{}, tool, args);
  if (!r) return {nullptr, r.error().Text()};
  auto text = r->Encode();
  if (!text) return {nullptr, text.error().Text()};
  return {json::parse(*text), ""};
}

// Gives the program's output without the newline it ends in. A program that cannot run or exits
// with a code other than 0 gives an empty string, which then fails the caller's comparison instead
// of passing unnoticed.
std::string run(std::vector<std::string> argv) {
  auto out = proc::Run({.argv = std::move(argv), .timeout = std::chrono::seconds(10)});
  if (!out.ok() || out->exit_code != 0) return "";
  return std::string(base::TrimSpace(out->output));
}

class Observe : public ::testing::Test {
 protected:
  // d_ and reg_ are initialised before this body runs, so the rows can be built from d_ here. The
  // check is an EXPECT because GoogleTest's ASSERT macros cannot be used in a constructor.
  Observe() { EXPECT_FALSE(registerAll(reg_, Rows(d_))); }
  Deps d_ = depsWith(hostfacts::Default());
  mcp::Registry reg_;
};

TEST_F(Observe, InfoTellsTheTruthAboutThisMachine) {
  auto c = call(reg_, "host.info", "{}");
  ASSERT_EQ(c.error, "");
  const auto& info = c.reply.at("info");
  EXPECT_EQ(info.at("hostname").as_string(), run({testsupport::Program("uname"), "-n"}));
  // The count is turned into text rather than nproc's output into a number, so an empty output
  // from a failed run is a plain mismatch and not a conversion error.
  EXPECT_EQ(std::to_string(info.at("cpu").at("count").to_number<uint64_t>()), run({testsupport::Program("nproc")}));
  // The physical memory as the C library counts it, in pages.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf answers -1 when it cannot tell. Both values are checked before the casts below, where
  // -1 would become a huge unsigned number. As an example, 1000000 pages of 4096 bytes must be
  // reported as 4096000000 bytes.
  ASSERT_GT(pages, 0);
  ASSERT_GT(pageSize, 0);
  EXPECT_EQ(info.at("memory").at("physical_bytes").to_number<uint64_t>(),
            static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize));
  // Equality of parsed objects ignores the order of members but not their number: these four and
  // no others. HostID and Service, which identity() also sets, must stay out of this reply.
  EXPECT_EQ(c.reply.at("agent"), json::parse(R"({"agent_id":"sys-1/host/i-1","system_id":"sys-1",)"
                                             R"("hostname":"fw1","version":"0.2.20261019.2"})"));
  EXPECT_EQ(info.at("agent_account").at("euid").to_number<int64_t>(), ::geteuid());
}

TEST_F(Observe, StorageGivesTheRootsTotalsAsDfDoes) {
  auto c = call(reg_, "host.storage", "null");
  ASSERT_EQ(c.error, "");
  // df -P -k: a header, then the file system of / with its total in KiB
  // second.
  const std::string df = run({"/bin/df", "-P", "-k", "/"});
  // If df failed, the string is empty, find gives npos, and npos + 1 wraps to 0. The substr then
  // yields an empty view instead of throwing, and the size check below reports the failure.
  auto rows = base::Fields(std::string_view(df).substr(df.find('\n') + 1));
  ASSERT_GE(rows.size(), 2u) << df;
  // Field 0 is the file system's name and field 1 its total in KiB. A total of 1000 there gives
  // 1024000 bytes, and the slack below is then 1024 + 1024 = 2048 bytes.
  const uint64_t total = std::stoull(std::string(rows[1])) * 1024;
  // df gives whole KiB (GNU's rounds up, FreeBSD's down) of blocks that may
  // be 512 bytes (ZFS), and on ZFS, FreeBSD's usual root, a dataset's total
  // is what it holds and what the pool has free, which moves whenever
  // anything on the machine writes between the two readings. So the totals
  // agree to a KiB and a thousandth of the total: room for a busy pool (a
  // hundred megabytes in a hundred gigabytes), and far less than a size
  // read with the wrong block size would be off by.
  const uint64_t slack = 1024 + total / 1000;
  // Without this flag a listing that leaves out / would pass, since the loop would skip every
  // entry and check nothing.
  bool sawRoot = false;
  for (const auto& m : c.reply.at("filesystems").as_array()) {
    if (m.at("mountpoint") != "/") continue;
    sawRoot = true;
    const uint64_t got = m.at("total_bytes").to_number<uint64_t>();
    // The smaller value is taken from the larger because both are unsigned: a plain got - total
    // would wrap to a huge number whenever got is the smaller one.
    EXPECT_LE(got > total ? got - total : total - got, slack) << "host.storage " << got << ", df " << total;
    EXPECT_TRUE(m.at("fresh").as_bool());
    // A fresh entry leaves the member out altogether; an empty refresh_error would fail here.
    EXPECT_FALSE(m.as_object().contains("refresh_error"));
  }
  EXPECT_TRUE(sawRoot);
}

TEST_F(Observe, StorageListsMountsInMountinfoOrder) {
  auto mountinfo = fsutil::ReadFile("/proc/self/mountinfo");
  // Only a missing file skips the test. Another read error, such as a refused permission, goes on
  // to the assertion below and fails it.
  if (!mountinfo.ok() && mountinfo.error().Errno() == ENOENT)
    GTEST_SKIP() << "no /proc/self/mountinfo: only Linux writes its mount table out in order for a test to hold "
                    "the listing against";
  ASSERT_TRUE(mountinfo.ok()) << mountinfo.error().Text();
  auto c = call(reg_, "host.storage", "null");
  ASSERT_EQ(c.error, "");
  std::vector<std::string> want;
  size_t pos = 0;
  while (pos < mountinfo->size()) {
    size_t end = mountinfo->find('\n', pos);
    auto f = base::Fields(std::string_view(*mountinfo).substr(pos, end - pos));
    // The mount point is the fifth field of a mountinfo line, after the mount ID, parent ID,
    // device number and root. A line with fewer fields adds nothing to the expected list.
    if (f.size() > 4) want.emplace_back(f[4]);
    pos = end + 1;
  }
  std::vector<std::string> got;
  for (const auto& m : c.reply.at("filesystems").as_array()) got.emplace_back(m.at("mountpoint").as_string());
  // Comparing the vectors whole checks order and repeats as well: two file systems mounted over
  // each other on one directory must be listed twice.
  EXPECT_EQ(got, want);
}

struct ArgCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // letters, digits and underscores.
  std::string name;
  std::string tool;
  std::string args;
  std::string want;  // the whole error
};

// Observe already derives from testing::Test, so only the parameter interface is added. Each case
// thus gets its own registry from the fixture and its row from GetParam().
class BadArguments : public Observe, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(BadArguments, AreRefusedByTheStrictDecoder) {
  testsupport::FakeRoot root;  // so that nothing could reach a real path even if a call went through
  auto c = call(reg_, GetParam().tool, GetParam().args);
  EXPECT_EQ(c.error, GetParam().want);
}

// Shared by the cases that send the single member x. The artifactsMember case sends a valid name
// beside y, which shows that the message quotes the unknown member and not simply the first one.
const std::string kUnknownX =
    "arguments: json: unknown field \"x\"; send only the arguments in the tool's input schema";

// The last two cases have well-formed arguments and are refused later, when the name is looked up
// in the catalogue. Their message lists the names the host does know.
INSTANTIATE_TEST_SUITE_P(
    Tools, BadArguments,
    ::testing::Values(
        ArgCase{"infoMember", "host.info", R"({"x":1})", kUnknownX},
        ArgCase{"storageMember", "host.storage", R"({"x":1})", kUnknownX},
        ArgCase{"storageArray", "host.storage", "[]",
                "arguments: must be a JSON object; send {} when there are none"},
        ArgCase{"artifactsMember", "host.artifacts", R"({"name":"x","y":1})",
                "arguments: json: unknown field \"y\"; send only the arguments in the tool's input schema"},
        ArgCase{"syncMember", "host.artifact_sync", R"({"x":1})", kUnknownX},
        ArgCase{"artifactsUnknownName", "host.artifacts", R"({"name":"other"})",
                "unknown artifact \"other\" (this host knows: nested-demo.sh)"},
        ArgCase{"syncUnknownName", "host.artifact_sync", R"({"name":"other"})",
                "unknown artifact \"other\" (this host knows: nested-demo.sh)"}),
    [](const auto& info) { return info.param.name; });

// Calls the argument reader directly. Empty text and null, even with spaces around it, both count
// as no name and give an empty string. The key matches without regard to case, so Name is read as
// name.
TEST_F(Observe, ANameThatIsNotTextIsRefused) {
  auto name = artifactName(R"({"name":5})");
  ASSERT_FALSE(name.ok());
  EXPECT_TRUE(name.error().Text().starts_with("arguments: ")) << name.error().Text();
  EXPECT_EQ(*artifactName(""), "");
  EXPECT_EQ(*artifactName(" null "), "");
  EXPECT_EQ(*artifactName(R"({"Name":"nested-demo.sh"})"), "nested-demo.sh");
}

TEST_F(Observe, ToolsAreDescribedAsDocumented) {
  std::map<std::string, mcp::Tool> tools;
  // A name listed twice would collapse into one map entry, so the count below also catches
  // duplicates. Looking up a missing name later inserts an empty Tool, whose schema and
  // description then fail their checks.
  for (auto& t : reg_.List()) tools[t.name] = t;
  ASSERT_EQ(tools.size(), 4u);
  // The schema is compared as text here, so the order of its members counts too. The host.info
  // schema further down is compared as a parsed value, where order does not matter.
  EXPECT_EQ(json::serialize(tools["host.artifacts"].inputSchema),
            R"({"type":"object","properties":{"name":{"type":"string",)"
            R"("description":"which artifact, from host.artifacts. Omit for all of them."}}})");
  EXPECT_EQ(tools["host.artifacts"].inputSchema, tools["host.artifact_sync"].inputSchema);
  EXPECT_TRUE(tools["host.artifacts"].description.starts_with(
      "What this host keeps a copy of, and whether each copy still matches its source.\n\nRead-only."));
  EXPECT_TRUE(tools["host.artifact_sync"].description.ends_with("\nOptional name; omit to sync everything."));
  EXPECT_EQ(tools["host.info"].inputSchema,
            json::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));
  const auto& info = tools["host.info"].description;
  EXPECT_TRUE(info.starts_with("What this host is: host name and UUID,")) << info;
  // The text up to the opening brace pins the order of the last sections: the related tool first,
  // then the reply's schema, with a blank line before each.
  EXPECT_NE(info.find("\n\nNext: host.storage\n\nReturns (JSON Schema):\n{"), std::string::npos) << info;
  EXPECT_NE(tools["host.storage"].description.find("\"refresh_error\""), std::string::npos);
}

// A facts source whose answers the test chooses.
struct FakeFacts : hostfacts::Source {
  base::Result<std::vector<hostfacts::Filesystem>> fs = std::vector<hostfacts::Filesystem>{};
  // Starts as an error, so a test that wants host.info to answer must set it first. The file
  // system list starts as an empty success instead.
  base::Result<hostfacts::Info> info = base::Error::New("sysctl kern.hostuuid: operation not permitted");
  base::Result<std::vector<hostfacts::Filesystem>> Filesystems() override { return fs; }
  base::Result<hostfacts::Info> Info() override { return info; }
};

// The test keeps its own pointer to the source that the registered tools use, so it can swap the
// answer between calls. Both error texts must arrive word for word, with no prefix from the tool.
TEST(ObserveFacts, EmptyTablesAreArraysAndErrorsPassUnchanged) {
  auto facts = std::make_shared<FakeFacts>();
  mcp::Registry reg;
  ASSERT_FALSE(registerAll(reg, Rows(depsWith(facts))));
  auto storage = call(reg, "host.storage", "");
  ASSERT_EQ(storage.error, "");
  EXPECT_EQ(storage.reply.at("filesystems"), json::array());
  EXPECT_EQ(call(reg, "host.info", "{}").error, "sysctl kern.hostuuid: operation not permitted");
  facts->fs = base::Error::New("getfsstat: operation not permitted");
  EXPECT_EQ(call(reg, "host.storage", "{}").error, "getfsstat: operation not permitted");
}

// Each call asks the source again: a fact that moved shows at once, also
// after calls that answered the same.
TEST(ObserveFacts, EveryCallReadsTheFactsAgain) {
  auto facts = std::make_shared<FakeFacts>();
  hostfacts::Info info;
  info.Hostname = "fw1";
  info.Boot.UptimeSeconds = 60;
  facts->info = info;
  mcp::Registry reg;
  ASSERT_FALSE(registerAll(reg, Rows(depsWith(facts))));
  auto first = call(reg, "host.info", "{}");
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(call(reg, "host.info", "{}").reply, first.reply);
  info.Boot.UptimeSeconds = 61;
  // The source holds a copy, so changing the local info has no effect until it is assigned again.
  facts->info = info;
  EXPECT_EQ(call(reg, "host.info", "{}").reply.at("info").at("boot").at("uptime_seconds"), 61);
  facts->info = base::Error::New("uname: no");
  EXPECT_EQ(call(reg, "host.info", "{}").error, "uname: no");
  // A successful answer after the failed one shows that an error is not kept either. The value 0.5
  // has an exact binary form, so it can be compared for equality after its trip through JSON.
  info.Load.One = 0.5;
  facts->info = info;
  EXPECT_EQ(call(reg, "host.info", "{}").reply.at("info").at("load").at("one"), 0.5);
}

TEST(ObserveArtifacts, RepliesCarryTheFullIdentityAndTheStamp) {
  testsupport::FakeRoot root;
  artifact::Catalogue cat = artifact::Builtin();
  // The entry is changed before Rows is called, so that the tools are built over the altered
  // catalogue.
  cat.Entries[0].Source = "https://127.0.0.1:1/nested-demo.sh";  // nothing listens there
  mcp::Registry reg;
  ASSERT_FALSE(registerAll(reg, Rows(depsWith(nullptr), cat)));
  auto c = call(reg, "host.artifacts", "");
  ASSERT_EQ(c.error, "");
  // The member names differ between tools: agentId here, agent_id in host.info. The host object
  // uses the capitalised names of the stamp, so merging these shapes would change what callers
  // receive.
  EXPECT_EQ(c.reply.at("agent").at("agentId"), "sys-1/host/i-1");
  EXPECT_EQ(c.reply.at("host"),
            json::parse(R"({"HostID":"h-1","Hostname":"fw1","AgentID":"sys-1/host/i-1"})"));
  const auto& a = c.reply.at("artifacts").at(0).as_object();
  EXPECT_EQ(a.at("name"), "nested-demo.sh");
  EXPECT_EQ(a.at("path"), "/usr/local/libexec/quorvane-demo/nested-demo.sh");
  EXPECT_EQ(a.at("source"), "https://127.0.0.1:1/nested-demo.sh");
  // The fake root holds no copy, so the entry is absent, does not match and carries no local_sha.
  // The failed fetch is reported in the entry's own error, while the call as a whole succeeds.
  EXPECT_EQ(a.at("absent"), true);
  EXPECT_EQ(a.at("match"), false);
  EXPECT_FALSE(a.contains("local_sha"));
  // Only the start is compared, which leaves the value of cb and the network's own message open.
  EXPECT_TRUE(a.at("error").as_string().starts_with("Get \"https://127.0.0.1:1/nested-demo.sh?cb="));
}

// Needs no registry or host root. Counts and samples use the same key, and the report time stays
// 0.
TEST(ObserveArtifacts, TheResourceReportListsTheTable) {
  auto r = artifactResources();
  EXPECT_EQ(r.Counts, (std::map<std::string, int64_t>{{"artifact", 1}}));
  EXPECT_EQ(r.Samples.at("artifact"), std::vector<std::string>{"nested-demo.sh"});
  EXPECT_EQ(r.ReportedAtEpochMs, 0);
}

// host.artifact_sync with each flush of the copy's replacement failing in
// turn, the new copy's (before its rename) and its directory's (after it):
// the reply agrees with the copy on disk (an error that says nothing was
// changed, or the new copy with an "unflushed" warning naming the
// artifact), and the next start's settle leaves nothing hidden beside it.
struct SyncFlushCase {
  std::string name;
  bool files;  // the flush of the new copy, else of its directory
};

class SyncFlush : public ::testing::TestWithParam<SyncFlushCase> {};

TEST_P(SyncFlush, TheReplyAgreesWithTheCopy) {
  const SyncFlushCase& c = GetParam();
  artifact::testing::Source src;
  testsupport::FakeRoot root;
  artifact::Catalogue cat = artifact::Builtin();
  cat.Entries[0].Source = src.URL("/nested-demo.sh");
  cat.Options.CAFile = src.CA();
  mcp::Registry reg;
  ASSERT_FALSE(registerAll(reg, Rows(depsWith(nullptr), cat)));
  const std::string copy = "usr/local/libexec/quorvane-demo/nested-demo.sh";
  // The directory's path inside the fake root. The unflushed warning quotes it in full, so the
  // expected message below is built from it.
  const std::string dir = fsutil::Dir(root.Sub(copy));
  const std::string old = "#!/bin/sh\necho old\n", fresh = "#!/bin/sh\necho new\n";
  src.Serve("nested-demo.sh", fresh);
  int failed = 0, warned = 0;
  // Fails the first flush, then the second, and so on until a call makes fewer flushes than nth.
  // With one file flush per sync, nth = 1 gives the failure; at nth = 2 the count is still 1, so
  // nothing failed, the sync must have worked, and the loop ends.
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE(std::string(c.files ? "file" : "directory") + " flush " + std::to_string(nth) + " failing");
    // Puts the old copy back for every round. Otherwise a round after a completed replacement
    // would find nothing to change.
    root.Write(copy, old, 0755);
    Call got;
    int counted = 0;
    if (c.files) {
      fsutil::testing::FileFlushFault fault(nth);
      got = call(reg, "host.artifact_sync", "");
      // The count is read while the fault object is still in scope, before its destructor runs.
      counted = fsutil::testing::FailFileFlush(0);
    } else {
      fsutil::testing::DirFlushFault fault(nth);
      got = call(reg, "host.artifact_sync", "");
      counted = fsutil::testing::FailDirFlush(0);
    }
    // A failed flush belongs to the artifact's entry or to the warnings; it never fails the call
    // itself.
    ASSERT_EQ(got.error, "");
    const auto& a = got.reply.at("artifacts").at(0).as_object();
    const auto* warnings = got.reply.as_object().if_contains("warnings");
    // The fault was not reached, so this is an ordinary sync: the copy changed and the warnings
    // member is left out.
    if (counted < nth) {
      EXPECT_EQ(a.at("changed"), true);
      EXPECT_EQ(warnings, nullptr);
      break;
    }
    // An error in the entry means the old copy must still be in place. Without one the new copy
    // must be there, and the warning must say that it may not survive a crash.
    if (a.contains("error")) {
      ++failed;
      EXPECT_TRUE(std::string(a.at("error").as_string()).ends_with(": input/output error; nothing was changed; check the disk and repeat the call"))
          << a.at("error");
      EXPECT_EQ(a.at("changed"), false);
      EXPECT_EQ(root.Read(copy), old);
    } else {
      ++warned;
      EXPECT_EQ(a.at("changed"), true);
      EXPECT_EQ(a.at("match"), true);
      ASSERT_NE(warnings, nullptr);
      ASSERT_EQ(warnings->as_array().size(), 1u);
      EXPECT_EQ(warnings->at(0).at("id"), "unflushed");
      EXPECT_EQ(std::string(warnings->at(0).at("message").as_string()),
                "nested-demo.sh: the change was made, but the directory " + dir +
                    " could not be flushed to disk: input/output error; it may not survive a crash");
      EXPECT_EQ(root.Read(copy), fresh);
    }
    // The next start.
    EXPECT_FALSE(cat.Settle());
    EXPECT_TRUE(testsupport::HiddenNames(dir).empty());
  }
  // These totals prove that the fault was met. If it never took effect, the loop would end at nth
  // = 1 with both counts 0 and no other check failing. One file flush must give one error, and one
  // directory flush one warning.
  EXPECT_EQ(failed, c.files ? 1 : 0);
  EXPECT_EQ(warned, c.files ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(ObserveArtifacts, SyncFlush,
                         ::testing::Values(SyncFlushCase{"file", true}, SyncFlushCase{"directory", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tools::observe
