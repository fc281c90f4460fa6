/*
 * Tests the reading of fleet claims from request headers and the term fence that judges them.
 * Header maps go through FleetClaimFrom, and the claims that come out are either compared field by
 * field or handed to a fence's Check. The fence tests work on a real file in a temporary folder:
 * they look at the bytes and modes on disk, at the state in memory and at the refusal text, and
 * often open the file again to see what a restart would find. A fixture clock supplies the
 * recorded time, so that whole records can be compared exactly.
 */
#include "fleet/fence.h"

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fleet/claim.h"
#include "internal/fsutil/hidden.h"
#include "testsupport/crash.h"
#include "testsupport/tempdir.h"

namespace fleet {
namespace {

using Headers = std::map<std::string, std::string>;

// Header lookup as the middleware does it: names without regard to case.
FleetClaim claimOf(const Headers& h) {
  // The view returned points into h, so h must live until FleetClaimFrom is done. The loop binds
  // each pair by reference for the same reason: a copied pair would be gone by the time the view
  // is read.
  return FleetClaimFrom([&](std::string_view name) -> std::string_view {
    for (const auto& [k, v] : h) {
      // The sizes are compared first because std::equal is given no end for name: a longer k would
      // read past it, and a k that is a mere prefix of name would match.
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            // std::tolower is undefined for negative values, which a plain char can hold, so both
            // sides go through unsigned char first.
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    // A header that is absent looks the same as one that is present and empty. The rows that pass
    // "" for a header rely on this to stand for a missing one.
    return {};
  });
}

// Sends both headers even when a value is empty, and takes the term as text, so callers can also
// build malformed claims such as claim("m1", "+6"). The master comes first.
FleetClaim claim(std::string master, std::string term) {
  return claimOf({{"Quorvane-Fleet-Master", master}, {"Quorvane-Fleet-Term", term}});
}

// One row of the parsing table. The last three fields count only where malformed is empty, so rows
// that expect a complaint leave them at their defaults.
struct ClaimCase {
  std::string name;
  Headers headers;
  bool present;
  std::string malformed;
  uint64_t term = 0;
  std::string master = "";
  size_t chain = 0;
};

class ClaimParsing : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(ClaimParsing, Headers) {
  const auto& c = GetParam();
  FleetClaim got = claimOf(c.headers);
  EXPECT_EQ(got.Present, c.present);
  EXPECT_EQ(got.Malformed, c.malformed);
  // A row without a claim passes here too: it expects term 0, no master and an empty chain, which
  // are the defaults of ClaimCase.
  if (c.malformed.empty()) {
    EXPECT_EQ(got.Term, c.term);
    EXPECT_EQ(got.Master, c.master);
    EXPECT_EQ(got.Chain.size(), c.chain);
  }
}

const std::string kNeedsBoth =
    "a term's proof needs both Quorvane-Fleet-Term-Cert and Quorvane-Fleet-Term-Signature";
const std::string kNotLabel = "the master's name is not a host name label";
const std::string kNotTerm = "the term is not a positive whole number";

// Spells the header names in three different ways, so each proof row also depends on the lookup
// ignoring case. Master and term are fixed at m1 and 5, which is what the rows with a good proof
// expect back.
Headers withProof(std::string cert, std::string sig) {
  return {{"quorvane-fleet-master", "m1"},
          {"QUORVANE-FLEET-TERM", "5"},
          {"Quorvane-Fleet-Term-Cert", std::move(cert)},
          {"Quorvane-Fleet-Term-Signature", std::move(sig)}};
}

// A malformed claim is still expected to be present. If it counted as absent, a caller with a
// garbled term would be treated like one that makes no claim, and would not be fenced.
ClaimCase bad(std::string name, std::string master, std::string term, std::string why) {
  return {std::move(name),
          {{"Quorvane-Fleet-Master", master}, {"Quorvane-Fleet-Term", term}},
          true,
          std::move(why)};
}

// The rows sit on both sides of each limit. Term 18446744073709551615 is the largest 64-bit value
// and is read, one more is refused; a name of 63 letters is read, 64 are refused. The proof's size
// is judged over both headers together: 16000 + 384 = 16384 characters pass, while 16000 + 388 =
// 16388, the next length that is whole base64, gets the same sentence as a missing half.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimParsing,
    ::testing::Values(
        ClaimCase{"NoClaim", {{"Quorvane-Fleet-Term-Cert", "!!"}}, false, ""},
        ClaimCase{
            "BlankHeaders", {{"Quorvane-Fleet-Term", " \t"}, {"Quorvane-Fleet-Master", " "}}, false, ""},
        ClaimCase{"Trimmed",
                  {{"Quorvane-Fleet-Term", " 5\t"}, {"Quorvane-Fleet-Master", "\xc2\xa0m1 "}},
                  true,
                  "",
                  5,
                  "m1"},
        ClaimCase{"LeadingZeros",
                  {{"Quorvane-Fleet-Term", "007"}, {"Quorvane-Fleet-Master", "M-1"}},
                  true,
                  "",
                  7,
                  "M-1"},
        ClaimCase{"Largest",
                  {{"Quorvane-Fleet-Term", "18446744073709551615"}, {"Quorvane-Fleet-Master", "m"}},
                  true,
                  "",
                  18446744073709551615ull,
                  "m"},
        ClaimCase{"Name63",
                  {{"Quorvane-Fleet-Term", "1"}, {"Quorvane-Fleet-Master", std::string(63, 'a')}},
                  true,
                  "",
                  1,
                  std::string(63, 'a')},
        bad("TermMissing", "m1", "", "a request naming a master must carry its term (Quorvane-Fleet-Term)"),
        bad("MasterMissing", "", "5",
            "a request carrying a term must name its master (Quorvane-Fleet-Master)"),
        bad("Name64", std::string(64, 'a'), "5", kNotLabel), bad("LeadingHyphen", "-m1", "5", kNotLabel),
        bad("TrailingHyphen", "m1-", "5", kNotLabel), bad("Underscore", "m_1", "5", kNotLabel),
        bad("Dot", "m1.fleet", "5", kNotLabel), bad("NonASCII", "m\xc3\xa9", "5", kNotLabel),
        bad("Zero", "m1", "0", kNotTerm), bad("Plus", "m1", "+5", kNotTerm),
        bad("Minus", "m1", "-1", kNotTerm), bad("Suffix", "m1", "5x", kNotTerm),
        bad("TwoTo64", "m1", "18446744073709551616", kNotTerm),
        // A bad name is reported before a bad term, and a bad claim's proof
        // is not read at all.
        ClaimCase{"NameBeforeTerm",
                  {{"Quorvane-Fleet-Term", "x"}, {"Quorvane-Fleet-Master", "_"}},
                  true,
                  kNotLabel},
        ClaimCase{"ProofOfBadClaimUnread",
                  {{"Quorvane-Fleet-Term", "0"},
                   {"Quorvane-Fleet-Master", "m1"},
                   {"Quorvane-Fleet-Term-Cert", "!"}},
                  true,
                  kNotTerm},
        ClaimCase{"ProofCertOnly", withProof("QUJD", ""), true, kNeedsBoth},
        ClaimCase{"ProofSignatureOnly", withProof(" ", "c2ln"), true, kNeedsBoth},
        ClaimCase{"ProofTooLarge", withProof(std::string(16000, 'A'), std::string(388, 'A')), true,
                  kNeedsBoth},
        ClaimCase{"ProofEmptyElement", withProof("QUJD,,QUJD", "c2ln"), true,
                  "the term's certificate chain is not base64 DER"},
        ClaimCase{"ProofUnpadded", withProof("QUJDRA", "c2ln"), true,
                  "the term's certificate chain is not base64 DER"},
        ClaimCase{"ProofBadSignature", withProof("QUJD", "c2ln!"), true,
                  "the term's signature is not base64"},
        ClaimCase{"ProofEmptySignature", withProof("QUJD", "===="), true,
                  "the term's signature is not base64"},
        ClaimCase{"ProofChain", withProof(" QUJD , REVGRw== ", "c2ln"), true, "", 5, "m1", 2},
        ClaimCase{"ProofAtTheLimit", withProof(std::string(16000, 'A'), std::string(384, 'A')), true, "", 5,
                  "m1", 1}),
    [](const auto& info) { return info.param.name; });

// The chain is split at the commas and each element decoded by itself, in header order. ABC is no
// certificate, so the test also shows that reading a claim decodes the bytes without parsing them
// as DER.
TEST(ClaimParsing, ProofBytes) {
  FleetClaim c = claimOf(withProof("QUJD,REVGRw==", "c2lnbg=="));
  ASSERT_EQ(c.Malformed, "");
  EXPECT_EQ(c.Chain, (std::vector<std::string>{"ABC", "DEFG"}));
  EXPECT_EQ(c.Signature, "sign");
}

TEST(TermClaimMessage, Bytes) {
  EXPECT_EQ(TermClaimMessage("m1", 42), std::string("quorvane-fleet-term\nm1\n42"));
  // 19 characters of prefix, a newline, 2 for m1, a newline and 2 for 42 make 25, so nothing
  // follows the term, not even a line end.
  EXPECT_EQ(TermClaimMessage("m1", 42).size(), 25u);
  // The message is built from the parsed number and not from the header's text, so 007 and 7 give
  // the same bytes to sign.
  EXPECT_EQ(TermClaimMessage("m1", claim("m1", "007").Term), "quorvane-fleet-term\nm1\n7");
}

// Hidden names are listed too, which is what lets the tests notice a leftover temporary file. The
// order is whatever the directory gives, so compare the result directly only when one name is
// expected.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// Gives each test its own folder and a clock it can move. The members are initialised in the order
// they are declared, and path is made from dir, so dir has to stay first.
class Fence : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string path = dir.Sub("fleet-term/host.json");
  base::Time clock = base::Time::FromUnix(1792397103, 500000000);  // 2026-10-19T08:05:03.5Z

  // Opens the fence on the fixture's path; a second call acts as a restart on the same file. The
  // clock is read through this whenever the fence asks, so changing the member also moves time for
  // fences already open, and a fence must not be used after the fixture is gone.
  std::shared_ptr<TermFence> open() {
    auto f = OpenTermFence(path);
    EXPECT_TRUE(f.ok()) << f.error().Text();
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // above and null returned. Callers assert the pointer before they use it.
    if (!f.ok()) return nullptr;
    (*f)->SetClock([this] { return clock; });
    return *f;
  }
};

TEST_F(Fence, RecordsANewerTermAndRefusesAnOlderOne) {
  auto fence = open();
  ASSERT_TRUE(fence);
  // No file exists yet, and that is not an error: the fence starts with an empty state.
  EXPECT_EQ(fence->State(), FenceState{});
  EXPECT_FALSE(fence->Check(FleetClaim{})) << "a call without a claim is not fenced";

  ASSERT_FALSE(fence->Check(claim("m1", "5")));
  EXPECT_EQ(dir.Read("fleet-term/host.json"),
            "{\"term\":5,\"master\":\"m1\",\"at\":\"2026-10-19T08:05:03.5Z\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky, so an unexpected special bit fails as well. A file that group or others may write
  // would be refused at the next open.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.Sub("fleet-term").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(listDir(dir.Sub("fleet-term")), std::vector<std::string>{"host.json"})
      << "no temporary file is left";

  // The term decides before the name does: 3 is below 5, so the call is stale whichever master
  // sends it. The refusal names m1, the master on record, as the leader to ask.
  auto stale = fence->Check(claim("m2", "3"));
  ASSERT_TRUE(stale);
  EXPECT_EQ(mcp::ErrorBody(stale),
            "{\"code\":\"stale_term\",\"error\":\"refused: term 3 (from m2) is older than term 5 already "
            "seen (from m1); m2 is no longer the leader: ask the current "
            "one\",\"leader\":{\"name\":\"m1\",\"term\":5},\"term\":3}");
  // AsFenced gives the general refusal type; the cast checks that the concrete error with the
  // recorded state is still reachable through it.
  const auto* typed = dynamic_cast<const StaleTermError*>(mcp::AsFenced(stale));
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Seen.master, "m1");

  // The same term from the same master writes nothing: the time stays.
  clock = clock.Add(std::chrono::hours(1));
  // The clock is an hour further on, so a rewrite would show in the recorded time.
  EXPECT_FALSE(fence->Check(claim("m1", "5")));
  EXPECT_EQ(fence->State().at, base::Time::FromUnix(1792397103, 500000000));

  // The first fence is still alive, but the new one can know the state only from the file. The
  // comparison includes the half second, so the time must survive the round trip in full.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->State(), (FenceState{5, "m1", base::Time::FromUnix(1792397103, 500000000)}));
}

struct RefusalCase {
  std::string name;
  FleetClaim claim;
  std::string body;
};

// Fence already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FenceRefusal : public Fence, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FenceRefusal, Body) {
  auto fence = open();
  ASSERT_TRUE(fence);
  ASSERT_FALSE(fence->Check(claim("m1", "5")));
  // Taken after term 5 is recorded, so the comparison below covers the whole record, its time
  // included.
  std::string before = dir.Read("fleet-term/host.json");
  auto err = fence->Check(GetParam().claim);
  ASSERT_TRUE(err);
  EXPECT_EQ(mcp::ErrorBody(err), GetParam().body);
  EXPECT_EQ(dir.Read("fleet-term/host.json"), before) << "a refusal changes nothing";
  EXPECT_EQ(fence->State().term, 5u);
}

// Names are compared with case here, unlike header names, so M1 conflicts with m1 in the same
// term. A malformed claim is refused with a code and a sentence but no leader or term, since it
// has no term that could be compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, FenceRefusal,
    ::testing::Values(
        RefusalCase{"Conflict", claim("m2", "5"),
                    "{\"code\":\"term_conflict\",\"error\":\"refused: term 5 was already used by m1, not m2; "
                    "one term has one leader\",\"leader\":{\"name\":\"m1\",\"term\":5},\"term\":5}"},
        RefusalCase{"CaseMatters", claim("M1", "5"),
                    "{\"code\":\"term_conflict\",\"error\":\"refused: term 5 was already used by m1, not M1; "
                    "one term has one leader\",\"leader\":{\"name\":\"m1\",\"term\":5},\"term\":5}"},
        RefusalCase{
            "Malformed", claim("m1", "+6"),
            "{\"code\":\"bad_fleet_claim\",\"error\":\"refused: the term is not a positive whole number\"}"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Fence, TermThatCannotBeWrittenIsRefused) {
  auto fence = open();
  ASSERT_TRUE(fence);
  ASSERT_FALSE(fence->Check(claim("m1", "5")));
  // Without its folder the new term has nowhere to go (permissions would not
  // stop the root user the tests may run as).
  std::filesystem::remove_all(dir.Sub("fleet-term"));
  auto err = fence->Check(claim("m1", "6"));
  ASSERT_TRUE(err);
  // A failed write is an ordinary error and not a fence refusal, so callers that look for a
  // refusal code find none.
  EXPECT_EQ(mcp::AsFenced(err), nullptr);
  // Finding the text at position 0 makes this a test of the beginning, which leaves the system's
  // own reason after the folder's name to the next check.
  EXPECT_EQ(
      err.Text().rfind("refused: term 6 from m1 could not be recorded, and a term this agent might forget is "
                       "not acted on: open " +
                           dir.Sub("fleet-term") + ": ",
                       0),
      0u)
      << err.Text();
  EXPECT_NE(err.Text().find(": no such file or directory"), std::string::npos) << err.Text();
  EXPECT_EQ(mcp::ErrorBody(err).rfind("{\"error\":", 0), 0u) << "a failed write carries `error` alone";
  // Term 6 is not adopted in memory either. Had the state moved ahead of the file, a restart would
  // fall back to 5 and accept a master that had already been refused.
  EXPECT_EQ(fence->State().term, 5u);
}

// Killed at each step of writing a newer term, the agent's next start finds
// the old term or the new one, whole, and nothing hidden beside the file.
TEST_F(Fence, EveryStepOfAWriteIsSettledByTheNextStart) {
  dir.Write("fleet-term/host.json", "{\"term\":5,\"master\":\"m1\"}\n", 0600);
  const std::string before = dir.Read("fleet-term/host.json");
  // The first function is the work to be interrupted and opens the fence afresh in each run; the
  // second plays the next start and checks what was left behind.
  auto swept = testsupport::SweepCrashes(
      [&]() -> base::Error {
        auto f = OpenTermFence(path);
        if (!f.ok()) return f.error();
        return (*f)->Check(claim("m1", "6"));
      },
      [&](const testsupport::CrashRun& run) {
        SCOPED_TRACE(run.finished ? "finished" : "killed at " + run.killed_at);
        EXPECT_FALSE(SettleTermFence(path));
        auto next = OpenTermFence(path);
        ASSERT_TRUE(next.ok()) << next.error().Text();
        const uint64_t term = (*next)->State().term;
        // Either term is right for a killed run, since the kill may fall before or after the new
        // file takes the old one's place. A run that finished must show 6.
        EXPECT_TRUE(term == 5 || term == 6) << term;
        if (run.finished) {
          EXPECT_EQ(run.error, "");
          EXPECT_EQ(term, 6u);
        }
        EXPECT_EQ(listDir(dir.Sub("fleet-term")), std::vector<std::string>{"host.json"});
        // Puts term 5 back for the next run. Otherwise a run after one that reached term 6 would
        // find its claim already recorded and have nothing to write.
        dir.Write("fleet-term/host.json", before, 0600);
      });
  ASSERT_TRUE(swept.ok()) << swept.error().Text();
  EXPECT_GE(*swept, 2);  // the write and the rename at least
}

// Settling removes only what a writer that is gone left: another running
// agent's temporary stays, and so does a name that carries no process id,
// which another program sharing the folder may be writing.
TEST_F(Fence, SettlingRemovesOnlyLeftoversOfEndedWriters) {
  const std::string ended = std::to_string(testsupport::EndedPid());
  // The parent process is certain to be running and is not this one, so its file stands for
  // another live agent's.
  const std::string running = std::to_string(::getppid());
  const fsutil::Maker self = fsutil::Self();
  // A name with this process's own id and stamp, as a write still under way here would have;
  // settling must leave it alone.
  const std::string mine = ".fleet-term-" + std::to_string(self.pid) + "-" + self.stamp + "-3";
  dir.Write("fleet-term/.fleet-term-" + ended + "-3", "{\"term\":");
  dir.Write("fleet-term/.fleet-term-" + ended + "-s0123456789ab-3", "{\"term\":");
  dir.Write("fleet-term/.fleet-term-" + running + "-3", "{\"term\":");
  dir.Write("fleet-term/" + mine, "{\"term\":");
  // A single number with no second part after it, so it is not read as a process id even though it
  // looks like one.
  dir.Write("fleet-term/.fleet-term-3141592653", "{\"term\":");
  ASSERT_FALSE(SettleTermFence(path));
  ASSERT_TRUE(open());
  std::vector<std::string> kept = {".fleet-term-" + running + "-3", mine, ".fleet-term-3141592653"};
  // Where each name sorts depends on the process ids of the run, so the expected list is sorted
  // here and not written out in order.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(testsupport::HiddenNames(dir.Sub("fleet-term")), kept);
}

// One fence file and what opening it should give. The content "<dir>" makes a directory in the
// file's place, and {path} in error stands for the file's path, which is known only once the
// temporary folder exists.
struct FileCase {
  std::string name;
  std::string content;  // written as the fence file unless a directory
  unsigned mode = 0600;
  std::string error;  // a part of OpenTermFence's error; empty: opens
  uint64_t term = 0;
};

class FenceFileRead : public ::testing::TestWithParam<FileCase> {};

TEST_P(FenceFileRead, Open) {
  const auto& c = GetParam();
  testsupport::TempDir dir;
  std::string path = dir.Sub("host.json");
  if (c.content == "<dir>") {
    dir.Mkdir("host.json");
  } else {
    dir.Write("host.json", c.content, c.mode);
  }
  auto f = OpenTermFence(path);
  if (c.error.empty()) {
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_EQ((*f)->State().term, c.term);
    return;
  }
  ASSERT_FALSE(f.ok());
  std::string want = c.error;
  if (size_t at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
  // A search and not a comparison, so a row may give just a part of the sentence, as Empty does by
  // leaving out the parser's own reason.
  EXPECT_NE(f.error().Text().find(want), std::string::npos) << f.error().Text();
}

const std::string kNotFenceFile = "fence: {path} is not a fence file (a regular file of at most 4096 bytes)";
const std::string kNoFence = "fence: {path} does not hold a fence: ";

// Term 0 or null opens as a fence that has seen nothing and needs no master, while term 3 without
// one is refused. A master's name of 80 letters is read although a claim may carry at most 63, but
// an underscore is refused in both. Reading stops after the first JSON value, so the garbage
// behind it does no harm, and mode 0400 is enough to open.
INSTANTIATE_TEST_SUITE_P(
    Cases, FenceFileRead,
    ::testing::Values(
        FileCase{"TooLarge", std::string(4097, ' '), 0600, kNotFenceFile},
        FileCase{"AtTheLimit", "{\"term\":2,\"master\":\"m\"}" + std::string(4096 - 24, ' '), 0600, "", 2},
        FileCase{"Directory", "<dir>", 0600, kNotFenceFile},
        FileCase{"GroupWritable", "{\"term\":1,\"master\":\"m\"}", 0620,
                 "fence: {path} can be written by others than its owner; refusing to trust it"},
        FileCase{"OthersWritable", "{\"term\":1,\"master\":\"m\"}", 0602, "can be written by others"},
        FileCase{
            "UnknownMember", "{\"term\":1,\"master\":\"m\",\"leader\":\"m\"}", 0600,
            kNoFence +
                "json: unknown field \"leader\" (it records the highest master term this agent has seen; "
                "remove it only if no master should ever be refused for an old term)"},
        FileCase{"Empty", "", 0600, kNoFence},
        FileCase{"TermWithoutMaster", "{\"term\":3}", 0600, "fence: {path} names no valid master for term 3"},
        FileCase{"BadMaster", "{\"term\":3,\"master\":\"m_1\"}", 0600, "names no valid master for term 3"},
        FileCase{"LongMasterIsRead", "{\"term\":3,\"master\":\"" + std::string(80, 'm') + "\"}", 0600, "", 3},
        FileCase{"TermZero", "{\"term\":0}", 0600, "", 0}, FileCase{"Null", "null", 0600, "", 0},
        FileCase{"TrailingBytesUnread", "{\"term\":4,\"master\":\"m\"}\ngarbage", 0400, "", 4}),
    [](const auto& info) { return info.param.name; });

TEST(FenceOpen, RelativePathRefused) {
  auto f = OpenTermFence("var/db/host.json");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(), "fence: \"var/db/host.json\" is not an absolute path");
}

// The older file holds the higher term, so its whole record replaces the fence's own: term, master
// and the time of 2025, not the fixture clock's. The old file is then removed, and a repeated call
// finds nothing and reports no error.
TEST_F(Fence, AbsorbTakesOverAHigherOlderTerm) {
  dir.Write("old/fleet-term.json", "{\"term\":9,\"master\":\"m3\",\"at\":\"2025-01-02T03:04:05Z\"}\n", 0600);
  auto fence = open();
  ASSERT_TRUE(fence);
  ASSERT_FALSE(fence->Check(claim("m1", "5")));

  auto got = fence->Absorb(dir.Sub("old/fleet-term.json"));
  EXPECT_TRUE(got.found);
  EXPECT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(dir.Read("fleet-term/host.json"),
            "{\"term\":9,\"master\":\"m3\",\"at\":\"2025-01-02T03:04:05Z\"}\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("old/fleet-term.json")));

  got = fence->Absorb(dir.Sub("old/fleet-term.json"));
  EXPECT_FALSE(got.found) << "nothing left to take over";
  EXPECT_FALSE(got.err);
}

// Term 2 is below the recorded 5, so the state stays as it is, but the old file still goes and
// found is still true: found says that a file was there, not that its term was taken.
TEST_F(Fence, AbsorbRemovesALowerOlderTerm) {
  dir.Write("old/fleet-term.json", "{\"term\":2,\"master\":\"m0\"}", 0600);
  auto fence = open();
  ASSERT_TRUE(fence);
  ASSERT_FALSE(fence->Check(claim("m1", "5")));
  auto got = fence->Absorb(dir.Sub("old/fleet-term.json"));
  EXPECT_TRUE(got.found);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(fence->State().term, 5u);
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("old/fleet-term.json")));

  // Read as text, this path leads back to host.json itself. Absorbing it would end in removing the
  // very record the fence keeps.
  EXPECT_FALSE(fence->Absorb(path + "/../host.json").found) << "the fence's own file is never taken over";
  auto rel = fence->Absorb("old/fleet-term.json");
  EXPECT_EQ(rel.err.Text(), "fence: \"old/fleet-term.json\" is not an absolute path");
}

}  // namespace
}  // namespace fleet
