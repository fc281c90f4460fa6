/*
 * Checks the JSON body of a failed call, once for a refusal wrapped in another error and once for
 * a plain error.
 */
#include "mcp/fenced.h"

#include <gtest/gtest.h>

namespace mcp {
namespace {

class Stale : public FencedRefusal {
 public:
  std::string Sentence() const override { return "refused: term 3 (from m1) is older"; }
  // Given out of name order and with a nested object, so the sorting shows.
  boost::json::object Fields() const override {
    return {
        {"code", "stale_term"}, {"term", 3}, {"leader", boost::json::object{{"name", "m2"}, {"term", 5}}}};
  }
};

TEST(ErrorBody, FieldsInNameOrderAndTheOuterSentence) {
  base::Error refusal = Fenced(std::make_shared<Stale>());
  // The wrapping adds "call: " to the text, while the fields still come from the refusal inside.
  base::Error wrapped = base::Fail("call: {}", base::Cause(refusal));
  EXPECT_EQ(ErrorBody(wrapped), R"({"code":"stale_term","error":"call: refused: term 3 (from m1) is older",)"
                                R"("leader":{"name":"m2","term":5},"term":3})");
  EXPECT_NE(AsFenced(wrapped), nullptr);
}

TEST(ErrorBody, PlainErrorCarriesErrorAlone) {
  EXPECT_EQ(ErrorBody(base::Error::New("disk <full> & gone")),
            R"({"error":"disk \u003cfull\u003e \u0026 gone"})");
  EXPECT_EQ(AsFenced(base::Error::New("x")), nullptr);
}

}  // namespace
}  // namespace mcp
