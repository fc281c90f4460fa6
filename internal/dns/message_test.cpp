#include "internal/dns/message.h"

#include <gtest/gtest.h>

#include "internal/dns/testing/nameserver.h"

namespace dns {
namespace {

TEST(DNSMessage, RoundTripAndCompression) {
  Message q = NewQuery(0x1234, "box.test.", kTypeAAAA);
  auto wire = Encode(q);
  ASSERT_TRUE(wire.ok());
  auto back = Decode(*wire);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->id, 0x1234);
  EXPECT_TRUE(back->recursionDesired);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].name, "box.test");
  EXPECT_EQ(back->questions[0].type, kTypeAAAA);
  ASSERT_EQ(back->additionals.size(), 1u);
  EXPECT_EQ(back->additionals[0].type, kTypeOPT);
  EXPECT_EQ(back->additionals[0].cls, kEDNSPayload);

  // An answer whose record names point back at the question (0xc00c) and
  // whose CNAME target is compressed too.
  std::string m("\x12\x34\x81\x80\x00\x01\x00\x02\x00\x00\x00\x00", 12);
  m += dnstest::wireName("alias.test") + std::string("\x00\x01\x00\x01", 4);
  m += std::string("\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x06", 12) + std::string(
                                                                                 "\x03"
                                                                                 "box\xc0\x12",
                                                                                 6);
  m += std::string("\xc0\x28\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc0\x00\x02\x07", 16);
  auto reply = Decode(m);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  ASSERT_EQ(reply->answers.size(), 2u);
  EXPECT_EQ(reply->answers[0].name, "alias.test");
  EXPECT_EQ(reply->answers[0].target, "box.test");
  EXPECT_EQ(reply->answers[1].name, "box.test");
  EXPECT_EQ(reply->answers[1].data, std::string("\xc0\x00\x02\x07", 4));
}

// A CNAME target may point into an earlier record, whose place moves once
// the message is written again without compression: the target must read
// back the same.
TEST(DNSMessage, CompressedTargetsSurviveWritingAgain) {
  std::string m("\x12\x34\x81\x80\x00\x01\x00\x02\x00\x00\x00\x00", 12);
  m += dnstest::wireName("www.example.com") + std::string("\x00\x01\x00\x01", 4);
  const std::string cname("\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c", 10);
  m += cname + std::string("\x00\x07\x04mail\xc0\x10", 9);  // its data starts at 45
  m += cname + std::string("\x00\x06\x03web\xc0\x2d", 8);
  auto reply = Decode(m);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  ASSERT_EQ(reply->answers.size(), 2u);
  EXPECT_EQ(reply->answers[1].target, "web.mail.example.com");
  auto again = Encode(*reply);
  ASSERT_TRUE(again.ok());
  auto reread = Decode(*again);
  ASSERT_TRUE(reread.ok()) << reread.error().Text();
  EXPECT_EQ(reread->answers[0].target, "mail.example.com");
  EXPECT_EQ(reread->answers[1].target, "web.mail.example.com");
}

TEST(DNSMessage, RefusesMalformed) {
  std::string header("\x00\x01\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  EXPECT_FALSE(Decode(header.substr(0, 11)).ok());
  EXPECT_FALSE(Decode(header + std::string("\x03"
                                           "box",
                                           4))
                   .ok());                                                         // name cut short
  EXPECT_FALSE(Decode(header + std::string("\xc0\x0c\x00\x01\x00\x01", 6)).ok());  // points at itself
  // A label with a dot in it would read as a different, longer name.
  EXPECT_FALSE(Decode(header + std::string("\x03"
                                           "a.b\x00\x00\x01\x00\x01",
                                           9))
                   .ok());
  EXPECT_FALSE(Encode(NewQuery(1, "a..test", kTypeA)).ok());
  EXPECT_FALSE(Encode(NewQuery(1, std::string(64, 'x') + ".test", kTypeA)).ok());
}

}  // namespace
}  // namespace dns
