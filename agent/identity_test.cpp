/*
 * Tests how the agent's identity is put together from configuration, the kernel, DNS and the host
 * id file, and how the documents made from it are encoded. IdentityTest holds a fake set of host
 * questions plus the counters, answers and log lines its closures share; a test first sets those
 * answers, then calls BuildIdentity or DetectHostID with host_, then reads the result and what was
 * counted or logged. HostIDTest and EndpointTest run that same fixture over tables of cases. The
 * plain TESTs need no fixture: they check pure functions, compare the real host queries with the
 * host facts adapter, or encode a hand-filled identity and compare the exact text.
 */
#include "agent/identity.h"

#include <optional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/hostqueries.h"
#include "host/facts/kernel.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/encode.h"
#include "testsupport/fakeroot.h"
#include "testsupport/nonfiles.h"

namespace agent {
namespace {

// Every host question answered by the test: no sysctl, no lookup leaves
// the process, and the log lines are kept (without their time prefix).
class IdentityTest : public testing::Test {
 protected:
  // The closures set here capture this and read the members when they are called, so a test may
  // change uuid_, jailed_ or dnsAnswers_ after SetUp and still before the call it checks.
  void SetUp() override {
    root_.emplace();
    // An unset uuid_ gives an error, while a set one is returned untouched, spaces and newline
    // included, so trimming is left to the code under test.
    host_.hostUUID = [this]() -> base::Result<std::string> {
      ++sysctlCalls_;
      if (!uuid_) return base::Error::New("kern.hostuuid: unknown oid");
      return *uuid_;
    };
    // Shares its counter with hostUUID: one check that sysctlCalls_ is 0 shows that neither
    // question was asked.
    host_.inJail = [this] {
      ++sysctlCalls_;
      return jailed_;
    };
    // The name must match a key of dnsAnswers_ exactly. Any other name fails with
    // dns::ErrNoSuchHost as its cause, as a name unknown to DNS would; the deadline is ignored
    // because the answer is immediate.
    host_.lookupName = [this](std::string_view name,
                              dns::Deadline) -> base::Result<std::vector<std::string>> {
      ++lookups_;
      auto it = dnsAnswers_.find(std::string(name));
      if (it == dnsAnswers_.end()) return base::Fail("lookup {}: {}", name, base::Cause(dns::ErrNoSuchHost));
      return it->second;
    };
    host_.interfaceAddrs = [] {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1", "192.0.2.7"});
    };
    // An empty resolver file offers no search domain, so the real machine's domain cannot leak
    // into the guessed names. The endpoint cases overwrite it with their own text.
    dir_.Write("resolv.conf", "");
    host_.resolvConfPath = dir_.Sub("resolv.conf");
    // Drops the first 20 characters, the time prefix, and one final newline so that tests can
    // compare whole messages. The min is needed because substr throws when its start lies past the
    // end; a shorter line is kept as an empty string.
    oldSink_ = base::SetLogSink([this](std::string_view line) {
      std::string s(line.substr(std::min<size_t>(line.size(), 20)));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      logs_.push_back(s);
    });
  }
  // The sink captures this, so it must be taken out before the fixture is destroyed; a later log
  // line would otherwise write into a dead logs_.
  void TearDown() override { base::SetLogSink(oldSink_); }

  // Needs root_ to hold a value, so call it before any root_.reset().
  void writeHostID(std::string_view content) { root_->Write("etc/hostid", content); }

  // A baseline with the ids already configured, so a build from it has no need to detect them.
  // FQDN, Endpoint, Path and StreamPath stay empty and Labels stays null; tests change just the
  // inputs they are about.
  IdentityInputs inputs() {
    IdentityInputs in;
    in.Service = "host";
    in.Version = "0.2.test";
    in.HostID = "box-id";
    in.Hostname = "box";
    in.InstanceID = "inst-1";
    in.Listen = "127.0.0.1:9745";
    return in;
  }

  // Optional so that a test can end the fake root before the fixture goes away, as
  // WithoutHostRootTheHostIDFileIsSkipped does.
  std::optional<testsupport::FakeRoot> root_;
  testsupport::TempDir dir_;
  HostQueries host_;
  // Empty means the kernel query fails. That differs from holding an unusable value such as the
  // all-zero UUID, where the query succeeds and the value has to be rejected.
  std::optional<std::string> uuid_;
  bool jailed_ = false;
  int sysctlCalls_ = 0;
  int lookups_ = 0;
  // Host name to addresses; a name left out does not exist.
  std::map<std::string, std::vector<std::string>> dnsAnswers_;
  // Grows over the whole test and is not cleared between calls, so an expected list covers each
  // call made so far.
  std::vector<std::string> logs_;
  base::LogSink oldSink_;
};

// With host id, name and FQDN all configured, the build has nothing left to find out, which the
// two zero counters prove. Each value carries spaces or a newline to show that trimming happens
// before the values are used or joined.
TEST_F(IdentityTest, ConfiguredIDsAreTrimmedAndNothingIsAsked) {
  IdentityInputs in = inputs();
  in.HostID = "  cfg-id \n";
  in.Hostname = " box ";
  in.InstanceID = " inst-1 ";
  in.FQDN = " box.example.com ";
  // The stale systemId must be replaced by the configured id, and the unrelated team label must
  // survive.
  std::map<std::string, std::string> labels{{"systemId", "stale"}, {"team", "blue"}};
  in.Labels = &labels;
  Identity id = BuildIdentity(in, host_);

  EXPECT_EQ(sysctlCalls_, 0);
  EXPECT_EQ(lookups_, 0);
  EXPECT_EQ(id.SystemID, "cfg-id");
  EXPECT_EQ(id.HostID, "cfg-id");
  EXPECT_EQ(id.Hostname, "box");
  EXPECT_EQ(id.FQDN, "box.example.com");
  // Joined from the trimmed parts: "  cfg-id \n", "host" and " inst-1 " give "cfg-id/host/inst-1".
  EXPECT_EQ(id.AgentID, "cfg-id/host/inst-1");
  EXPECT_EQ(id.ProtocolVersion, "1");
  EXPECT_EQ(id.Capabilities, (std::vector<std::string>{"agent.ping", "agent.health", "agent.heartbeat"}));
  EXPECT_TRUE(id.ResourceKinds.empty());
  EXPECT_GT(id.PID, 0);
  EXPECT_GT(id.StartedAtEpochMs, 0);
  // One expected map serves both checks, because the ids are written into the borrowed map and the
  // identity carries the same content.
  std::map<std::string, std::string> want{{"hostId", "cfg-id"}, {"systemId", "cfg-id"}, {"team", "blue"}};
  EXPECT_EQ(id.Labels, want);
  EXPECT_EQ(labels, want) << "the configured map itself carries the ids";
}

// The instance id tells two runs of the same agent on one machine apart, so two builds from
// identical inputs must not share it.
TEST_F(IdentityTest, NewInstanceIDPerBuildWhenNoneConfigured) {
  IdentityInputs in = inputs();
  in.InstanceID = "";
  Identity a = BuildIdentity(in, host_);
  Identity b = BuildIdentity(in, host_);
  // A generated id is 28 characters long; the value itself is random to the test, so just its
  // length and its difference from the next one can be checked.
  EXPECT_EQ(a.InstanceID.size(), 28u);
  EXPECT_NE(a.InstanceID, b.InstanceID);
  EXPECT_EQ(a.AgentID, "box-id/host/" + a.InstanceID);
  // Labels is null here, yet the identity still gets its two id labels in a map of its own.
  EXPECT_EQ(a.Labels, (std::map<std::string, std::string>{{"hostId", "box-id"}, {"systemId", "box-id"}}));
}

// The inputs are a temporary, but their label pointer leads into cfg, which outlives the call.
// This is why the two ids can be seen in cfg.labels afterwards, although the test put no label
// there.
TEST_F(IdentityTest, InputsFromConfigBorrowLabels) {
  config::AgentConfig cfg;
  cfg.hostId = "h";
  cfg.hostname = "box";
  cfg.fqdn = "box.example.com";
  cfg.instanceId = "i";
  cfg.mcp.listen = "127.0.0.1:9745";
  cfg.mcp.path = "/mcp/sse";
  Identity id = BuildIdentity(InputsFromConfig("host", "v", cfg), host_);
  EXPECT_EQ(id.AgentID, "h/host/i");
  EXPECT_EQ(cfg.labels, (std::map<std::string, std::string>{{"hostId", "h"}, {"systemId", "h"}}));
}

struct HostIDCase {
  std::string name;
  // No value means the file is missing, while "\n" means it exists but is blank; both fall through
  // to the UUID.
  std::optional<std::string> hostidFile;
  // No value makes the kernel query fail; otherwise the text is passed on raw.
  std::optional<std::string> uuid;
  bool jailed;
  std::string want;
  // True for the jail cases without a usable parent UUID. A fallback to the host name outside a
  // jail is silent.
  bool warns = false;
};

// Takes its fixture from IdentityTest, so each table row starts with a new fake root, zero
// counters and an empty log.
class HostIDTest : public IdentityTest, public testing::WithParamInterface<HostIDCase> {};

TEST_P(HostIDTest, Detects) {
  const auto& c = GetParam();
  if (c.hostidFile) writeHostID(*c.hostidFile);
  uuid_ = c.uuid;
  jailed_ = c.jailed;
  // The name goes into the hashes, so the jail rows use another one than the host rows and the
  // expected ids differ by more than their prefix.
  EXPECT_EQ(DetectHostID(c.jailed ? "jailbox" : "box", host_), c.want);
  // Checks just whether something was logged; JailWarningText compares the wording.
  EXPECT_EQ(!logs_.empty(), c.warns);
}

// Equal ids in the rows show which inputs count. Outside a jail, a rejected or missing UUID gives
// the same "host-" id, since the name alone is hashed. In a jail, two parent UUIDs with the same
// name give two ids, while a missing and an all-zero UUID give one and the same. Values from the
// file or kernel are compared without regard to case but returned in their own case, trimmed. The
// row names become test names, so they must be unique and use just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, HostIDTest,
    testing::Values(HostIDCase{"hostid_file_trimmed_not_lowered", "  1234ABCD-0000-1111-2222-333344445555\n",
                               "5a5a5a5a-1111-2222-3333-444444444444", false,
                               "1234ABCD-0000-1111-2222-333344445555"},
                    HostIDCase{"bogus_hostid_in_upper_case", "4C4C4544-0000-2010-8020-80C04F202020\n",
                               " 5A5A5A5A-1111-2222-3333-444444444444 \n", false,
                               "5A5A5A5A-1111-2222-3333-444444444444"},
                    HostIDCase{"all_ones_hostid", "03000200-FFFF-FFFF-FFFF-FFFFFFFFFFFF", std::nullopt, false,
                               "host-b8547f5dd8a9c24d"},
                    HostIDCase{"empty_hostid_file", "\n", "5a5a5a5a-1111-2222-3333-444444444444", false,
                               "5a5a5a5a-1111-2222-3333-444444444444"},
                    HostIDCase{"zero_uuid", std::nullopt, "00000000-0000-0000-0000-000000000000\n", false,
                               "host-b8547f5dd8a9c24d"},
                    HostIDCase{"bogus_uuid_any_case", std::nullopt, "FEFEFEFE-FEFE-FEFE-FEFE-FEFEFEFEFEFE",
                               false, "host-b8547f5dd8a9c24d"},
                    HostIDCase{"nothing_usable", std::nullopt, std::nullopt, false, "host-b8547f5dd8a9c24d"},
                    HostIDCase{"jail_never_reads_hostid", "1234abcd-0000-1111-2222-333344445555",
                               "5a5a5a5a-1111-2222-3333-444444444444\n", true, "jail-7e4b8a5c85a5ca31"},
                    HostIDCase{"jail_on_another_host", std::nullopt, "6b6b6b6b-1111-2222-3333-444444444444",
                               true, "jail-0445e70dcf12c21d"},
                    HostIDCase{"jail_without_parent_uuid", std::nullopt, std::nullopt, true,
                               "jail-01eaa7c5f41d7c6d", true},
                    HostIDCase{"jail_with_zero_parent_uuid", std::nullopt,
                               "00000000-0000-0000-0000-000000000000", true, "jail-01eaa7c5f41d7c6d", true}),
    [](const auto& info) { return info.param.name; });

// What a careless script or a foothold in /etc puts where the host id file
// is does not hold the start (a named pipe with a writer that never writes
// held it before): it is passed over, with a line that says what it is and
// what to do, and the id comes from the kernel. A missing file says nothing.
TEST_F(IdentityTest, AHostIDFileThatIsNoFileIsPassedOverWithASentence) {
  uuid_ = "5a5a5a5a-1111-2222-3333-444444444444";
  const std::string path = root_->Sub("etc/hostid");
  // Runs before anything exists at the path: a missing file is normal and must leave the log
  // empty.
  EXPECT_EQ(DetectHostID("box", host_), *uuid_);
  EXPECT_TRUE(logs_.empty());

  // Nothing has been written below the fake root yet, so the directory must be made before a pipe
  // can be placed in it.
  root_->Dir("/etc");
  // The tail that both messages share; they differ just in the kind of file they name.
  const std::string remedy =
      "; make it a regular file that holds this machine's id and that this agent's user can read, or set "
      "hostId in the configuration; until then the id comes from kern.hostuuid or the host name";
  // The descriptor stays open across the detection on purpose. With a writer present but silent, a
  // read finds neither data nor end of file, so code that did a blocking read would hang here
  // instead of passing.
  const int writer = testsupport::FifoWithWriter(path);
  EXPECT_EQ(DetectHostID("box", host_), *uuid_);
  ::close(writer);
  // The pipe must go first, because a socket cannot be bound to a path that already exists.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  testsupport::SocketAt(path);
  EXPECT_EQ(DetectHostID("box", host_), *uuid_);
  // One line for each of the last two calls, in call order, and none for the first call with no
  // file.
  EXPECT_EQ(logs_, (std::vector<std::string>{
                       "agent: the host id file " + path + " is a named pipe, not a regular file" + remedy,
                       "agent: the host id file " + path + " is a socket, not a regular file" + remedy}));
}

TEST_F(IdentityTest, WithoutHostRootTheHostIDFileIsSkipped) {
  writeHostID("1234abcd-0000-1111-2222-333344445555");
  // Ends the fake root after a perfectly usable id was written into it. With uuid_ unset as well,
  // the result must be the hash of "box", the same value as in the table's host rows; the written
  // id must not appear.
  root_.reset();
  EXPECT_EQ(DetectHostID("box", host_), "host-b8547f5dd8a9c24d");
}

TEST_F(IdentityTest, JailWarningText) {
  jailed_ = true;
  // The kernel does answer here, but with a rejected value. The warning shows it as \"\", so an
  // unusable UUID is handled just like an empty one.
  uuid_ = "00000000-0000-0000-0000-000000000000";
  DetectHostID("jailbox", host_);
  // Stops the test unless there is exactly one line, since logs_[0] would be out of range on an
  // empty log.
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(
      logs_[0],
      "agent: WARNING parent kern.hostuuid \"\" is unset or a known-duplicate value, so this jail's systemId "
      "may not be distinct per host. Jails with the same name on different hosts can collide. Set hostId in "
      "the agent config. (hostname=\"jailbox\")");
}

// The identity asks the host facts adapter for the machine's UUID and jail
// state, so what it builds from agrees with what host.info reports.
TEST(ThisHost, ReadsTheKernelValuesHostInfoReads) {
  // Uses the real queries, not the fixture's fakes, so the values depend on the machine; the test
  // therefore compares two sources with each other and not with fixed text.
  HostQueries host = ThisHost();
  auto info = hostfacts::Default()->Info();
  // Fatal on failure, because the value is dereferenced further down; the same holds for the two
  // asserts below.
  ASSERT_TRUE(info.ok()) << info.error().Text();
  auto uuid = host.hostUUID();
  ASSERT_TRUE(uuid.ok()) << uuid.error().Text();
  EXPECT_EQ(*uuid, info->HostUUID);
  auto jailed = hostfacts::Jailed();
  ASSERT_TRUE(jailed.ok()) << jailed.error().Text();
  EXPECT_EQ(host.inJail(), *jailed);
}

// Each listed value is tried twice, as it stands and in upper case with a space before and a
// newline after, to show that neither case nor surrounding blanks let it through.
TEST(UsableHostID, KnownBogusValuesInAnyCase) {
  for (const char* bogus : {"00000000-0000-0000-0000-000000000000", "00020003-0004-0005-0006-000700080009",
                            "03000200-0400-0500-0006-000700080009", "07090201-0103-0301-0807-060504030201",
                            "11111111-1111-1111-1111-111111111111", "11111111-2222-3333-4444-555555555555",
                            "12345678-1234-5678-90ab-cddeefaabbcc", "4c4c4544-0000-2010-8020-80c04f202020",
                            "58585858-5858-5858-5858-585858585858", "890e2d14-cacd-45d1-ae66-bc80e8bfeb0f",
                            "8e275844-178f-44a8-aceb-a7d7e5178c63", "dc698397-fa54-4cf2-82c8-b1b5307a6a7f",
                            "fefefefe-fefe-fefe-fefe-fefefefefefe", "01010101-0101-0101-0101-010101010101"}) {
    std::string upper(bogus);
    // toupper is undefined for negative values other than EOF, and char may be signed, so it is
    // converted to unsigned char first.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(UsableHostID(bogus)) << bogus;
    EXPECT_FALSE(UsableHostID(" " + upper + "\n")) << upper;
  }
  // Blanks alone count as empty.
  EXPECT_FALSE(UsableHostID("  "));
  // Any first part is refused when the rest is all ones: the check looks at the ending, not at the
  // whole id.
  EXPECT_FALSE(UsableHostID("anything-ffff-ffff-ffff-ffffffffffff"));
  EXPECT_TRUE(UsableHostID("ffff-ffff-ffff-ffffffffffff"));  // the rule is a suffix after a dash
  // Differs from a listed value in its last digit alone (d for c), so the list is matched on the
  // whole id and not on a prefix.
  EXPECT_TRUE(UsableHostID("12345678-1234-5678-90ab-cddeefaabbcd"));
}

TEST(BuildAgentID, Placeholders) {
  // Blanks around the system and instance ids are removed before joining.
  EXPECT_EQ(BuildAgentID(" sys ", "host", " inst "), "sys/host/inst");
  // An id of blanks is treated like an empty one, so the result keeps its three parts whatever is
  // missing.
  EXPECT_EQ(BuildAgentID("", "host", " "), "unknown-system/host/unknown-instance");
}

// One row of the endpoint table: what is configured, what the resolver file and DNS say, and what
// must be advertised and logged. Empty input strings stand for settings left out.
struct EndpointCase {
  std::string name;
  std::string listen;
  std::string endpoint;
  std::string path;
  // Empty means that it is derived from path.
  std::string streamPath;
  std::string fqdn;  // configured; empty means guessed
  std::string resolvConf;
  // Empty means that no name resolves.
  std::map<std::string, std::vector<std::string>> dns;
  std::string wantEndpoint;
  // Empty means that no stream endpoint is advertised, which is then also checked in the JSON.
  std::string wantStream;
  std::string wantSource;
  std::string wantStreamPath;
  // The complete list in order; an empty one demands silence.
  std::vector<std::string> wantLogs;
};

class EndpointTest : public IdentityTest, public testing::WithParamInterface<EndpointCase> {};

TEST_P(EndpointTest, Advertises) {
  const auto& c = GetParam();
  // Must come before BuildIdentity, which may read the search domain from this file. With "search
  // example.com" and the name "box", the candidate is box.example.com.
  dir_.Write("resolv.conf", c.resolvConf);
  dnsAnswers_ = c.dns;
  IdentityInputs in = inputs();
  in.Listen = c.listen;
  in.Endpoint = c.endpoint;
  in.Path = c.path;
  in.StreamPath = c.streamPath;
  in.FQDN = c.fqdn;
  Identity id = BuildIdentity(in, host_);
  EXPECT_EQ(id.Endpoint, c.wantEndpoint);
  EXPECT_EQ(id.StreamEndpoint, c.wantStream);
  // Tells how the address was chosen: "configured" for mcp.endpoint, "listen" for a routable bind,
  // "loopback" for a loopback bind or the last fallback, and "fqdn" for a configured name or a
  // guess that resolves to this host. "fqdn-unverified" marks a guess that resolves elsewhere,
  // which is still advertised. Empty goes with an empty endpoint.
  EXPECT_EQ(id.AdvertiseSource, c.wantSource);
  EXPECT_EQ(id.MCPPath, c.path.empty() ? "/mcp/sse" : c.path);
  // A configured stream path wins. Otherwise "/sse" is cut from the end of the path, so "/api/sse"
  // gives "/api"; for a bare "/sse" nothing would remain, and "/mcp" is used.
  EXPECT_EQ(id.MCPStreamPath, c.wantStreamPath);
  EXPECT_EQ(logs_, c.wantLogs);
  // An empty member is left out of the JSON altogether, so a reader sees no key instead of an
  // endpoint that cannot be dialled.
  if (c.wantStream.empty()) {
    EXPECT_EQ(jsonio::Encode(id)->find("streamEndpoint"), std::string::npos);
  }
}

// Expected when mcp.listen itself names a loopback address and no endpoint is configured; a
// configured endpoint on the same bind does not bring this line.
const std::string kLoopbackBind =
    "agent: mcp.listen \"127.0.0.1:9745\" accepts connections only from this host, so the advertised "
    "endpoint \"http://127.0.0.1:9745/mcp/sse\" is unreachable from anywhere else. That is correct for a "
    "same-host control plane; if yours is remote, bind a routable address in mcp.listen (setting "
    "mcp.endpoint alone will not help -- the socket would still be loopback-only).";
// Expected for a wildcard bind when no host name could be found. Unlike the loopback bind, the
// socket here does accept remote connections, so setting mcp.endpoint is enough.
const std::string kLoopbackFallback =
    "agent: advertising \"http://127.0.0.1:9745/mcp/sse\" (from mcp.listen \":9745\"): the bind is not "
    "itself an address and no qualified hostname could be established, so this falls back to loopback and is "
    "reachable only from this host. If the control plane is remote, set mcp.endpoint to an address it can "
    "dial.";
// Expected when a configured endpoint ends in neither path. The endpoint is still advertised; just
// the derived stream endpoint is missing.
const std::string kEndpointMismatch =
    "agent: mcp.endpoint \"https://agent.example.com/custom\" does not end in mcp.path \"/mcp/sse\", so the "
    "Streamable HTTP endpoint cannot be derived. It is served but will not be advertised; set mcp.endpoint "
    "to the /mcp/sse URL or point it directly at \"/mcp\".";

// The rows go from binds to configured endpoints to path rules. The three rows with a guessed name
// differ just in the DNS answer: the machine's own address and a loopback address both count as
// this host, a foreign one does not. The row with a configured name has no DNS answer at all and
// still yields "fqdn", so that name is taken without a successful lookup. In
// "wildcard_without_port" even a configured name gives no endpoint, because the port is missing.
INSTANTIATE_TEST_SUITE_P(Table, EndpointTest,
                         testing::Values(EndpointCase{"default_loopback_listen",
                                                      "127.0.0.1:9745",
                                                      "",
                                                      "",
                                                      "",
                                                      "",
                                                      "",
                                                      {},
                                                      "http://127.0.0.1:9745/mcp/sse",
                                                      "http://127.0.0.1:9745/mcp",
                                                      "loopback",
                                                      "/mcp",
                                                      {kLoopbackBind}},
                                         EndpointCase{"wildcard_name_resolves_here",
                                                      ":9745",
                                                      "",
                                                      "",
                                                      "",
                                                      "",
                                                      "search example.com\n",
                                                      {{"box.example.com", {"192.0.2.7"}}},
                                                      "http://box.example.com:9745/mcp/sse",
                                                      "http://box.example.com:9745/mcp",
                                                      "fqdn",
                                                      "/mcp",
                                                      {}},
                                         EndpointCase{"wildcard_name_resolves_to_loopback",
                                                      "0.0.0.0:9745",
                                                      "",
                                                      "",
                                                      "",
                                                      "",
                                                      "search example.com\n",
                                                      {{"box.example.com", {"127.0.0.1"}}},
                                                      "http://box.example.com:9745/mcp/sse",
                                                      "http://box.example.com:9745/mcp",
                                                      "fqdn",
                                                      "/mcp",
                                                      {}},
                                         EndpointCase{"wildcard_name_resolves_elsewhere",
                                                      ":9745",
                                                      "",
                                                      "",
                                                      "",
                                                      "",
                                                      "search example.com\n",
                                                      {{"box.example.com", {"198.51.100.9"}}},
                                                      "http://box.example.com:9745/mcp/sse",
                                                      "http://box.example.com:9745/mcp",
                                                      "fqdn-unverified",
                                                      "/mcp",
                                                      {}},
                                         EndpointCase{"wildcard_without_candidates",
                                                      ":9745",
                                                      "",
                                                      "",
                                                      "",
                                                      "",
                                                      "nameserver 192.0.2.53\n",
                                                      {},
                                                      "http://127.0.0.1:9745/mcp/sse",
                                                      "http://127.0.0.1:9745/mcp",
                                                      "loopback",
                                                      "/mcp",
                                                      {kLoopbackFallback}},
                                         EndpointCase{"ipv6_wildcard_configured_fqdn",
                                                      "[::]:9745",
                                                      "",
                                                      "",
                                                      "",
                                                      "box.example.com",
                                                      "",
                                                      {},
                                                      "http://box.example.com:9745/mcp/sse",
                                                      "http://box.example.com:9745/mcp",
                                                      "fqdn",
                                                      "/mcp",
                                                      {}},
                                         EndpointCase{"routable_bind",
                                                      "192.0.2.7:9745",
                                                      "",
                                                      "/api/sse",
                                                      "",
                                                      "",
                                                      "",
                                                      {},
                                                      "http://192.0.2.7:9745/api/sse",
                                                      "http://192.0.2.7:9745/api",
                                                      "listen",
                                                      "/api",
                                                      {}},
                                         EndpointCase{"configured_endpoint",
                                                      "127.0.0.1:9745",
                                                      "https://agent.example.com/mcp/sse?t=1#x",
                                                      "",
                                                      "",
                                                      "",
                                                      "",
                                                      {},
                                                      "https://agent.example.com/mcp/sse?t=1#x",
                                                      "https://agent.example.com/mcp",
                                                      "configured",
                                                      "/mcp",
                                                      {}},
                                         EndpointCase{"configured_endpoint_without_scheme",
                                                      "127.0.0.1:9745",
                                                      "agent.example.com:9745/mcp/sse",
                                                      "",
                                                      "",
                                                      "",
                                                      "",
                                                      {},
                                                      "agent.example.com:9745/mcp/sse",
                                                      "http://agent.example.com:9745/mcp",
                                                      "configured",
                                                      "/mcp",
                                                      {}},
                                         EndpointCase{"configured_endpoint_other_path",
                                                      "127.0.0.1:9745",
                                                      "https://agent.example.com/custom",
                                                      "",
                                                      "",
                                                      "",
                                                      "",
                                                      {},
                                                      "https://agent.example.com/custom",
                                                      "",
                                                      "configured",
                                                      "/mcp",
                                                      {kEndpointMismatch}},
                                         EndpointCase{"configured_endpoint_is_the_stream",
                                                      "127.0.0.1:9745",
                                                      "https://agent.example.com/x/mcp",
                                                      "",
                                                      "",
                                                      "",
                                                      "",
                                                      {},
                                                      "https://agent.example.com/x/mcp",
                                                      "https://agent.example.com/x/mcp",
                                                      "configured",
                                                      "/mcp",
                                                      {}},
                                         EndpointCase{"configured_stream_path",
                                                      "192.0.2.7:9745",
                                                      "",
                                                      "/mcp/sse",
                                                      "/stream",
                                                      "",
                                                      "",
                                                      {},
                                                      "http://192.0.2.7:9745/mcp/sse",
                                                      "http://192.0.2.7:9745/stream",
                                                      "listen",
                                                      "/stream",
                                                      {}},
                                         EndpointCase{"legacy_path_is_only_sse",
                                                      "192.0.2.7:9745",
                                                      "",
                                                      "/sse",
                                                      "",
                                                      "",
                                                      "",
                                                      {},
                                                      "http://192.0.2.7:9745/sse",
                                                      "http://192.0.2.7:9745/mcp",
                                                      "listen",
                                                      "/mcp",
                                                      {}},
                                         EndpointCase{
                                             "no_listen", "", "", "", "", "", "", {}, "", "", "", "/mcp", {}},
                                         EndpointCase{"wildcard_without_port",
                                                      "0.0.0.0:",
                                                      "",
                                                      "",
                                                      "",
                                                      "box.example.com",
                                                      "",
                                                      {},
                                                      "",
                                                      "",
                                                      "",
                                                      "/mcp",
                                                      {}}),
                         [](const auto& info) { return info.param.name; });

// Filled by hand, so its values are fixed and the JSON can be compared as exact text. FQDN,
// Endpoint, the two paths and the resources stay empty on purpose, to show which documents leave
// empty members out.
Identity sampleIdentity() {
  Identity id;
  id.AgentID = "sys/host/inst";
  id.SystemID = "sys";
  id.InstanceID = "inst";
  id.HostID = "sys";
  id.Hostname = "box";
  id.Service = "host";
  id.Version = "0.2";
  id.ProtocolVersion = "1";
  id.Listen = "127.0.0.1:9745";
  id.PID = 42;
  id.StartedAtEpochMs = 1700000000000;
  id.Capabilities = {"agent.ping"};
  // The last label holds characters that the encoder escapes.
  id.Labels = {{"systemId", "sys"}, {"hostId", "sys"}, {"a<b", "x&y"}};
  return id;
}

TEST(IdentityJSON, ResourcesOnlyWhenReported) {
  Identity id = sampleIdentity();
  // The text before the place where "resources" may appear. The keys follow the order of
  // json_fields, not of the alphabet, and the empty optional members are absent.
  const std::string head =
      R"({"agentId":"sys/host/inst","systemId":"sys","instanceId":"inst","hostId":"sys","hostname":"box",)"
      R"("service":"host","version":"0.2","protocolVersion":"1","listen":"127.0.0.1:9745","pid":42,)"
      R"("startedAtEpochMs":1700000000000,"capabilities":["agent.ping"],)";
  const std::string labels = R"("labels":{"a\u003cb":"x\u0026y","hostId":"sys","systemId":"sys"}})";
  EXPECT_EQ(*jsonio::Encode(id), head + labels);

  // A time alone makes the report count as not empty, so the object appears, but its empty counts
  // and samples are still left out.
  id.Resources.ReportedAtEpochMs = 5;
  EXPECT_EQ(*jsonio::Encode(id), head + R"("resources":{"reportedAtEpochMs":5},)" + labels);

  id.Resources.Counts = {{"artifact", 1}};
  id.Resources.Samples = {{"artifact", {"nested-demo.sh"}}};
  EXPECT_EQ(*jsonio::Encode(id),
            head +
                R"("resources":{"counts":{"artifact":1},"samples":{"artifact":["nested-demo.sh"]},)"
                R"("reportedAtEpochMs":5},)" +
                labels);
}

TEST(Documents, Registration) {
  Identity id = sampleIdentity();
  // Cleared to show that the registration fills in "1" by itself and does not depend on how the
  // identity was made.
  id.ProtocolVersion = "";
  // Taken before the call, so the stamped time can be checked against a lower bound without a fake
  // clock.
  int64_t before = base::Time::Now().UnixMilli();
  Registration r = NewRegistration(id);
  EXPECT_EQ(r.Identity.ProtocolVersion, "1");
  EXPECT_GE(r.StartedAt, before);
  auto parsed = base::ParseRFC3339(r.StartedAtRFC3339);
  ASSERT_TRUE(parsed.ok()) << r.StartedAtRFC3339;
  // The text and the number must name the same instant to the millisecond; two separate clock
  // reads could differ.
  EXPECT_EQ(parsed->UnixMilli(), r.StartedAt);
  EXPECT_EQ(r.StartedAtRFC3339.back(), 'Z');
  std::string json = *jsonio::Encode(r);
  // rfind with position 0 matches at the very start alone, so this is a prefix check.
  EXPECT_EQ(json.rfind(R"({"identity":{"agentId":"sys/host/inst",)", 0), 0u) << json;
  // The leading brace closes the identity object, which shows that both times are members of the
  // registration and not of the identity.
  EXPECT_NE(json.find(R"(},"startedAtEpochMs":)" + std::to_string(r.StartedAt) + R"(,"startedAt":")"),
            std::string::npos)
      << json;
}

TEST(Documents, Heartbeat) {
  Identity id = sampleIdentity();
  id.Endpoint = "http://127.0.0.1:9745/mcp/sse";
  // An empty report stays empty and is not stamped with a time; otherwise "resources" would appear
  // in the text below. The zero load and uptime are left out too.
  Heartbeat hb = NewHeartbeat(id, {});
  EXPECT_EQ(
      *jsonio::Encode(hb),
      R"({"agentId":"sys/host/inst","systemId":"sys","hostId":"sys","hostname":"box","service":"host",)"
      R"("instanceId":"inst","listen":"127.0.0.1:9745","endpoint":"http://127.0.0.1:9745/mcp/sse","ts":)" +
          std::to_string(hb.TS) + R"(,"pid":42})");

  // Lower bound for the time that NewHeartbeat puts on a report with content but no time.
  int64_t before = base::Time::Now().UnixMilli();
  ResourceReport report;
  report.Counts = {{"artifact", 1}};
  Heartbeat withDigest = NewHeartbeat(id, report);
  EXPECT_GE(withDigest.Resources.ReportedAtEpochMs, before) << "a digest without a time is stamped now";
  ResourceReport timed = report;
  // A time that is already set is kept, even one far in the past, since it says when the service
  // reported and not when the heartbeat was made.
  timed.ReportedAtEpochMs = 7;
  EXPECT_EQ(NewHeartbeat(id, timed).Resources.ReportedAtEpochMs, 7);
  // The samples are empty, so the time follows the counts directly.
  EXPECT_NE(jsonio::Encode(withDigest)
                ->find(R"("pid":42,"resources":{"counts":{"artifact":1},"reportedAtEpochMs":)"),
            std::string::npos);
}

// Unlike the identity's own JSON, both results keep empty members, so a reader can rely on the
// keys being there.
TEST(Documents, WhoAmIAndServerInfo) {
  Identity id = sampleIdentity();
  EXPECT_EQ(
      *jsonio::Encode(boost::json::value(WhoAmI(id))),
      R"({"advertiseSource":"","agentId":"sys/host/inst","endpoint":"","fqdn":"","hostId":"sys",)"
      R"("hostname":"box","instanceId":"inst","listen":"127.0.0.1:9745","mcpPath":"","mcpStreamPath":"",)"
      R"("pid":42,"service":"host","streamEndpoint":"","systemId":"sys","version":"0.2"})");
  auto info = MCPServerInfo(id);
  // Checked before the lookups below, because operator[] on a map adds a missing key and would
  // change the size.
  EXPECT_EQ(info.size(), 15u);
  EXPECT_EQ(info["name"], "quorvane-host");
  EXPECT_EQ(info["agentId"], "sys/host/inst");
  // The sample has no stream endpoint, so this shows that the key is present with an empty value.
  EXPECT_TRUE(info.count("streamEndpoint"));
  EXPECT_FALSE(info.count("instructions"));
}

TEST(NowRFC3339, UTCWithTrimmedFraction) {
  std::string now = NowRFC3339();
  // Fatal, because back() on an empty string is undefined.
  ASSERT_TRUE(base::ParseRFC3339(now).ok()) << now;
  EXPECT_EQ(now.back(), 'Z');
  // The fraction is missing altogether when the time falls on a whole second, and then there is
  // nothing to check. Otherwise the last character is Z and the one before it is the last digit of
  // the fraction: in "05.12Z" that is 2.
  if (now.find('.') != std::string::npos) {
    EXPECT_NE(now[now.size() - 2], '0') << "trailing zeros of the fraction are dropped: " << now;
  }
}

}  // namespace
}  // namespace agent
