// The running agent reads the acme object of the file -config names, once at
// start-up: acme.account_list shows what it took, and a bad object is set
// aside with a note while the agent serves as usual.
#include <string>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "tests/agentproc.h"
#include "testsupport/fakeroot.h"

namespace {

struct Case {
  std::string name;
  std::string acme;     // the acme object's JSON text
  std::string webroot;  // "" for the default one under the host root
  std::string noteEnd;  // "" for no note
};

class ACMEWiring : public ::testing::TestWithParam<Case> {};

TEST_P(ACMEWiring, AccountListShowsWhatTheAgentTook) {
  const Case& c = GetParam();
  testsupport::FakeRoot root;
  agenttest::Agent agent(root.path(), R"({"acme": )" + c.acme + "}");
  ASSERT_TRUE(agent.listening()) << agent.Log();
  agenttest::ToolResult r = agent.Call("acme.account_list", "{}");
  ASSERT_FALSE(r.isError) << r.text;
  auto reply = boost::json::parse(r.text).as_object();
  const std::string want = c.webroot.empty() ? root.Sub("var/db/acme/challenges") : c.webroot;
  EXPECT_EQ(reply.at("webroot").as_string(), want);
  const std::string note(reply.at("config_problem").as_string());
  if (c.noteEnd.empty()) {
    EXPECT_EQ(note, "");
  } else {
    EXPECT_TRUE(note.starts_with("the acme section of " + root.Sub("agent.json") + ": ")) << note;
    EXPECT_TRUE(note.ends_with(c.noteEnd)) << note;
  }
  EXPECT_EQ(agent.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(acme, ACMEWiring,
                         ::testing::Values(Case{"good_webroot", R"({"webroot": "/srv/www"})", "/srv/www"},
                                           Case{"relative_webroot", R"({"webroot": "srv/acme"})", "",
                                                R"(acme.webroot "srv/acme" is not an absolute path)"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
