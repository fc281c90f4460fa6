/*
 * Checks TSIG signing and verifying by round trips through Encode and Decode, and then by spoiling
 * one thing at a time. The helpers key and update give each test a fresh key and message, so a
 * change made in one case cannot reach another. Time is passed in as a number, so nothing depends
 * on the real clock. A base::Error is true when it holds an error, so EXPECT_FALSE around
 * VerifyTSIG means that the signature was accepted.
 */
#include "internal/dns/tsig.h"

#include <functional>

#include <gtest/gtest.h>

namespace dns {
namespace {

constexpr uint64_t kNow = 1'700'000'000;

TSIGKey key(std::string alg = "hmac-sha256.") {
  return TSIGKey{"acme-key.", std::move(alg), base::Secret("0123456789abcdef0123456789abcdef")};
}

// The zone's mixed case is deliberate: the message is signed byte for byte as encoded, and the
// altered_zone_case row relies on a capital letter being there to change.
Message update() {
  Message m = NewUpdate(0x4242, "Acme.Test.");
  m.authorities.push_back(*TXTRecord("_acme-challenge.www.acme.test.", kClassIN, 60, "value-1"));
  return m;
}

TEST(TSIG, SignedUpdateReadsBackAndVerifies) {
  for (std::string alg : {"hmac-sha256.", "hmac-sha384.", "hmac-sha512."}) {
    SCOPED_TRACE(alg);
    auto s = SignTSIG(update(), key(alg), kNow, 300);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    auto m = Decode(s->wire);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(m->opcode, kOpcodeUpdate);
    ASSERT_EQ(m->questions.size(), 1u);
    EXPECT_EQ(m->questions[0].name, "Acme.Test");
    EXPECT_EQ(m->questions[0].type, kTypeSOA);
    ASSERT_EQ(m->authorities.size(), 1u);
    // TXT data keeps its length byte in front of the string: 7 for "value-1".
    EXPECT_EQ(m->authorities[0].data, std::string("\x07value-1"));
    ASSERT_EQ(m->additionals.size(), 1u);
    EXPECT_EQ(m->additionals[0].name, "acme-key");
    auto t = ReadTSIG(s->wire, *m);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    // Names are read back without their final dot, so the expected algorithm drops it.
    EXPECT_EQ(t->algorithm, alg.substr(0, alg.size() - 1));
    EXPECT_EQ(t->timeSigned, kNow);
    EXPECT_EQ(t->fudge, 300);
    EXPECT_EQ(t->originalID, 0x4242);
    EXPECT_EQ(t->mac, s->mac);
    // The MAC is as long as its digest: 32, 48 or 64 bytes.
    EXPECT_EQ(s->mac.size(), alg == "hmac-sha256." ? 32u : alg == "hmac-sha384." ? 48u : 64u);
    EXPECT_FALSE(VerifyTSIG(s->wire, *m, key(alg), "", kNow + 299)) << alg;

    // The answer is signed over the request's MAC: the same answer does not
    // verify against another request.
    Message reply = update();
    reply.response = true;
    auto a = SignTSIG(reply, key(alg), kNow, 300, s->mac);
    ASSERT_TRUE(a.ok());
    auto am = Decode(a->wire);
    ASSERT_TRUE(am.ok());
    EXPECT_FALSE(VerifyTSIG(a->wire, *am, key(alg), s->mac, kNow));
    // The wrong request MAC has the right length, so only its content can make the check fail.
    EXPECT_TRUE(VerifyTSIG(a->wire, *am, key(alg), std::string(s->mac.size(), 'x'), kNow));

    // What is signed once is not signed again.
    auto twice = SignTSIG(*m, key(alg), kNow, 300);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().Text(), "dns: the message carries a TSIG already");
  }
}

// One way to break a signed message: spoil may change the wire, the verifying key or the clock,
// each by reference.
struct Fault {
  std::string name;
  std::function<void(std::string& wire, TSIGKey& k, uint64_t& now)> spoil;
  std::string want;  // the start of the error
};

class TSIGFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(TSIGFaults, AreRefused) {
  auto s = SignTSIG(update(), key(), kNow, 300);
  ASSERT_TRUE(s.ok());
  std::string w = s->wire;
  TSIGKey k = key();
  uint64_t now = kNow;
  GetParam().spoil(w, k, now);
  auto m = Decode(w);
  // The spoiled bytes must still decode, so that the refusal comes from VerifyTSIG. The edits
  // inside the wire therefore replace single bytes and shift no length or offset.
  ASSERT_TRUE(m.ok()) << m.error().Text();
  auto err = VerifyTSIG(w, *m, k, "", now);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with(GetParam().want)) << err.Text();
}

// Each row must reach its own check, and VerifyTSIG's order decides which error shows. In
// error_reported the record ends with two bytes of error and two of other length, so size - 3 is
// the error's low byte. That edit would break the MAC as well, but the error field is looked at
// first.
INSTANTIATE_TEST_SUITE_P(
    Table, TSIGFaults,
    ::testing::Values(
        Fault{"altered_value", [](std::string& w, TSIGKey&, uint64_t&) { w[w.find("value-1")] = 'V'; },
              "dns: the TSIG does not verify"},
        Fault{"altered_zone_case", [](std::string& w, TSIGKey&, uint64_t&) { w[w.find("Acme")] = 'a'; },
              "dns: the TSIG does not verify"},
        Fault{"other_secret", [](std::string&, TSIGKey& k, uint64_t&) { k.secret = base::Secret("another"); },
              "dns: the TSIG does not verify"},
        Fault{"other_key_name", [](std::string&, TSIGKey& k, uint64_t&) { k.name = "other-key."; },
              "dns: the TSIG is by key \"acme-key\", not \"other-key.\""},
        Fault{"other_algorithm", [](std::string&, TSIGKey& k, uint64_t&) { k.algorithm = "hmac-sha512."; },
              "dns: the TSIG uses \"hmac-sha256\", not hmac-sha512."},
        Fault{"past_fudge", [](std::string&, TSIGKey&, uint64_t& now) { now = kNow + 301; },
              "dns: the TSIG was made 301 seconds from this machine's time, past its fudge of 300"},
        Fault{"error_reported",
              [](std::string& w, TSIGKey&, uint64_t&) {
                // The error field sits before the empty other data.
                w[w.size() - 3] = static_cast<char>(kTSIGBadSig);
              },
              "dns: the TSIG reports BADSIG"},
        Fault{"no_tsig", [](std::string& w, TSIGKey&, uint64_t&) { w = *Encode(update()); },
              "dns: the message carries no TSIG"}),
    [](const auto& info) { return info.param.name; });

TEST(RcodeName, NamesAndNumbers) {
  EXPECT_EQ(RcodeName(0), "NOERROR");
  EXPECT_EQ(RcodeName(kRcodeNotAuth), "NOTAUTH");
  EXPECT_EQ(RcodeName(kRcodeNotZone), "NOTZONE");
  EXPECT_EQ(RcodeName(kTSIGBadKey), "BADKEY");
  // A code without a name of its own falls back to its number.
  EXPECT_EQ(RcodeName(12), "RCODE12");
}

}  // namespace
}  // namespace dns
