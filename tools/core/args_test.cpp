/*
 * Pins the exact texts that argument decoding returns to a calling agent, the order in which
 * caller names are chosen, and the JSON shape of the shared reply types. The decode and caller
 * tests are tables: each row becomes one named test, run through a single parameterised body.
 * Messages are compared whole, so a change of wording in the decoder or its helpers has to be
 * matched here.
 */
#include "tools/core/args.h"

#include <gtest/gtest.h>

#include "internal/jsonio/encode.h"
#include "tools/core/reply.h"

namespace tools {
namespace {

// A shared argument record, as a family of tools uses it: each tool takes
// only some of its names.
struct Args {
  std::string service;
  int64_t count = 0;
  // Its JSON name is 60 characters long. It belongs to the record, so the strict decoder accepts
  // it and the refusal comes from the exact-name check, which is where names are cut.
  std::string longName;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("service", &Args::service), F("count", &Args::count),
                      F("a_stray_argument_name_that_runs_well_past_forty_characters_x", &Args::longName)};
  }
};

// The three ways to call decodeArgs: without rules, with the control family's size cap, and with
// the cap plus a list of exact names.
enum class Via { kStrict, kControl, kFor };

struct DecodeCase {
  std::string name;
  Via via;
  std::string raw;
  std::string wantErr;  // empty: success
  std::string wantService = "";
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, AcceptsOrRefusesWithItsMessage) {
  const auto& c = GetParam();
  Args out;
  // Leaves out the record's third name, so that name is known to the record but not to this tool.
  const std::vector<Param> params{{.Name = "service"}, {.Name = "count"}};
  base::Error err;
  switch (c.via) {
    case Via::kStrict:
      err = decodeArgs(c.raw, out);
      break;
    case Via::kControl:
      err = decodeArgs(c.raw, out, controlRules());
      break;
    case Via::kFor:
      err = decodeArgs(c.raw, out, controlRules(&params));
      break;
  }
  // Success is checked here too: a row with an empty wantErr passes only if the error's text is
  // empty.
  EXPECT_EQ(err.Text(), c.wantErr);
  // After a failure the record may be partly filled, so its contents are compared only on success.
  if (!err) {
    EXPECT_EQ(out.service, c.wantService);
  }
}

const std::string kNotObject = "arguments: must be a JSON object; send {} when there are none";
const std::string kTrailing = "arguments: trailing data after the arguments object; send one object only";

// Several rows fix the order of the checks. 8192 blanks pass the cap and trim down to {}, while
// 8193 are refused by size before any trimming. "nope" would fail both the record and the name
// list, and the record's message wins. "Service" satisfies the record, which ignores letter case,
// and is then refused by the name list, which does not.
INSTANTIATE_TEST_SUITE_P(
    Args, Decode,
    testing::Values(
        DecodeCase{"empty_object", Via::kStrict, "{}", ""}, DecodeCase{"null", Via::kStrict, "null", ""},
        DecodeCase{"empty_body", Via::kStrict, "", ""},
        DecodeCase{"white_space_around_null", Via::kStrict, " \r\n null \t", ""},
        DecodeCase{"newline_after_object", Via::kStrict, "{\"service\":\"sshd\"}\n", "", "sshd"},
        DecodeCase{"case_ignored_later_wins", Via::kStrict, R"({"SERVICE":"a","service":"b"})", "", "b"},
        DecodeCase{
            "unknown_member", Via::kStrict, R"({"service":"sshd","nope":1})",
            R"(arguments: json: unknown field "nope"; send only the arguments in the tool's input schema)"},
        DecodeCase{"wrong_type_says_what_to_send", Via::kStrict, R"({"count":"two"})",
                   "arguments: count: send a whole number, not a string; send only the arguments in the "
                   "tool's input schema"},
        DecodeCase{"two_objects", Via::kStrict, "{}{}", kTrailing},
        DecodeCase{"object_then_garbage", Via::kStrict, "{} x", kTrailing},
        DecodeCase{"array", Via::kStrict, "[]", kNotObject},
        DecodeCase{"string", Via::kStrict, "\"sshd\"", kNotObject},
        DecodeCase{"number", Via::kStrict, " 5", kNotObject},
        DecodeCase{"at_the_cap", Via::kControl, std::string(8192, ' '), ""},
        DecodeCase{
            "over_the_cap", Via::kControl, std::string(8193, ' '),
            "arguments: 8193 bytes is more than this tool takes (at most 8192); send only the arguments in "
            "its input schema"},
        DecodeCase{"for_exact_name", Via::kFor, R"({"service":"sshd","count":2})", "", "sshd"},
        DecodeCase{"for_null", Via::kFor, "null", ""},
        DecodeCase{
            "for_letter_case_counts", Via::kFor, R"({"Service":"sshd"})",
            R"(arguments: "Service" is not an argument of this tool; send only the arguments in its input schema)"},
        DecodeCase{
            "for_long_name_cut_to_40", Via::kFor,
            R"({"a_stray_argument_name_that_runs_well_past_forty_characters_x":"x"})",
            R"(arguments: "a_stray_argument_name_that_runs_well_pas" is not an argument of this tool; )"
            "send only the arguments in its input schema"},
        DecodeCase{
            "for_record_refusal_first", Via::kFor, R"({"nope":1})",
            R"(arguments: json: unknown field "nope"; send only the arguments in the tool's input schema)"},
        DecodeCase{
            "for_size_first", Via::kFor, std::string(8193, ' '),
            "arguments: 8193 bytes is more than this tool takes (at most 8192); send only the arguments in "
            "its input schema"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST(DecodeStrict, SyntaxAndTypeFailuresAreWrapped) {
  // One syntax error and one type error. Only the start and the end of the message are checked, so
  // the decoder's own words in between may vary.
  for (std::string raw : {"{", R"({"count":"two"})"}) {
    Args out;
    auto err = decodeArgs(raw, out);
    ASSERT_TRUE(err) << raw;
    EXPECT_TRUE(err.Text().starts_with("arguments: ")) << err.Text();
    EXPECT_TRUE(err.Text().ends_with("; send only the arguments in the tool's input schema")) << err.Text();
  }
}

struct CallerCase {
  std::string name;
  // No value stands for a null context pointer, which is a different case from a context with
  // nothing in it.
  std::optional<mcp::Context> ctx;
  std::string want;
};

class CallerName : public testing::TestWithParam<CallerCase> {};

TEST_P(CallerName, FirstThatApplies) {
  const auto& c = GetParam();
  EXPECT_EQ(callerName(c.ctx ? &*c.ctx : nullptr), c.want);
}

// Fills in every source of a name at once. Rows then clear the higher-ranking ones, so each shows
// that its source wins over all those still set below it.
mcp::Context withAll() {
  mcp::Context ctx;
  ctx.agent = "fleet-7";
  ctx.peer.emplace().CommonName = "master-1";
  ctx.caller.emplace();
  ctx.caller->TokenID = "ops";
  ctx.caller->TokenFP = "ab12";
  return ctx;
}

INSTANTIATE_TEST_SUITE_P(Args, CallerName,
                         testing::Values(CallerCase{"no_context", std::nullopt, "unidentified"},
                                         CallerCase{"agent_first", withAll(), "agent:fleet-7"},
                                         CallerCase{"certificate",
                                                    [] {
                                                      auto c = withAll();
                                                      c.agent.clear();
                                                      return c;
                                                    }(),
                                                    "certificate:master-1"},
                                         CallerCase{"token_id",
                                                    [] {
                                                      auto c = withAll();
                                                      c.agent.clear();
                                                      // The peer itself stays in place with a blank common
                                                      // name, which shows that a certificate without a
                                                      // name is passed over, not reported as
                                                      // "certificate:".
                                                      c.peer->CommonName.clear();
                                                      return c;
                                                    }(),
                                                    "token:ops"},
                                         CallerCase{"token_fingerprint",
                                                    [] {
                                                      mcp::Context c;
                                                      // The token id is left empty, since a non-empty one
                                                      // would be chosen before the fingerprint.
                                                      c.caller.emplace().TokenFP = "ab12";
                                                      return c;
                                                    }(),
                                                    "token-fingerprint:ab12"},
                                         CallerCase{"nothing_usable",
                                                    [] {
                                                      mcp::Context c;
                                                      c.peer = mcp::Peer{};
                                                      // A peer and a caller are both present but neither
                                                      // carries a name. The remote address is not used as
                                                      // a substitute.
                                                      c.caller.emplace().RemoteAddr = "10.0.0.1";
                                                      return c;
                                                    }(),
                                                    "unidentified"},
                                         CallerCase{"empty_context", mcp::Context{}, "unidentified"}),
                         [](const testing::TestParamInfo<CallerCase>& info) { return info.param.name; });

TEST(ReplyShapes, KeysInOrderAndListsNeverNull) {
  agent::Identity id;
  id.AgentID = "sys/host/i1";
  id.SystemID = "sys";
  id.Hostname = "gw";
  id.Version = "0.2";
  // Set only to prove that it stays out: the expected agent object below has no member for it.
  id.HostID = "not-in-the-envelope";
  PreflightReply p{.Agent = reporterOf(id),
                   .Action = "host.reboot",
                   .Offered = true,
                   .Viable = true,
                   .Would = "Reboot in 60 seconds."};
  // Comparing the encoded text, not a parsed value, is what pins the order of the keys. The lists
  // were never set and must still appear as [] and not as null.
  EXPECT_EQ(*jsonio::Encode(p),
            R"({"agent":{"agent_id":"sys/host/i1","system_id":"sys","hostname":"gw","version":"0.2"},)"
            R"("action":"host.reboot","offered":true,"viable":true,"would":"Reboot in 60 seconds.",)"
            R"("blockers":[],"warnings":[]})");
  // Blank identity fields are written as empty strings, so a reader finds the same four keys in
  // every case.
  EXPECT_EQ(*jsonio::Encode(reporterOf(agent::Identity{})),
            R"({"agent_id":"","system_id":"","hostname":"","version":""})");
  // Offered and the preflight flag are not set here and must be written out as false, not dropped.
  EXPECT_EQ(
      *jsonio::Encode(Capability{.Tool = "host.shutdown", .Changes = true, .Reason = "no init"}),
      R"({"tool":"host.shutdown","changes":true,"offered":false,"reason":"no init","preflight":false})");
  EXPECT_EQ(*jsonio::Encode(Finding{"root-key-absent", "Run cert.authority_ensure first."}),
            R"({"id":"root-key-absent","message":"Run cert.authority_ensure first."})");
}

}  // namespace
}  // namespace tools
