/*
 * Pins the name rule, the wording callers see, and the guard's decisions. The guard cases share
 * kGuard, with one own service and three ways into the host, and build their services with svc,
 * which fills just the three fields ClassOf compares.
 */
#include <gtest/gtest.h>

#include "host/rcd/rcd.h"

namespace rcd {
namespace {

TEST(ValidName, TheOneRule) {
  const std::string good[] = {std::string(64, 'a'), "foo.bar", "foo-bar", "foo.", "sshd", "_x", "9p"};
  // The 65-byte name fails by length alone, next to the accepted 64 above. The accented one fails
  // because its last letter is two bytes outside ASCII.
  const std::string bad[] = {std::string(65, 'a'), "", ".hidden", "-x", "a b", "a/b", "caf\xc3\xa9", "a\nb"};
  for (const auto& n : good) EXPECT_TRUE(ValidName(n)) << n;
  for (const auto& n : bad) EXPECT_FALSE(ValidName(n)) << n;
}

TEST(CheckName, WordedForTheCaller) {
  EXPECT_FALSE(CheckName("sshd"));
  EXPECT_EQ(CheckName("").Text(), "name: which service? Take a name from host.service_list");
  // The name is 100 bytes long, and the message quotes its first 80: the slash and 79 of the x's.
  std::string longBad = "/" + std::string(99, 'x');
  EXPECT_EQ(CheckName(longBad).Text(),
            "name: \"/" + std::string(79, 'x') + "\" is not a service name; take one from host.service_list");
}

Service svc(std::string name, std::string scriptName, std::string rcvar) {
  Service s;
  s.Name = std::move(name);
  s.ScriptName = std::move(scriptName);
  s.Rcvar = std::move(rcvar);
  return s;
}

const Guard kGuard{{"quorvane_host"}, {"sshd", "netif", "routing"}};

TEST(Guard, ClassOfTriesFileNameDeclaredNameAndRcvar) {
  struct Case {
    Service s;
    std::string want;
  };
  // The second and third rows hide the own service under another file name, found by declared name
  // and by enable variable. "SSHD" shows that case matters, "sshd" with the own service's variable
  // that self beats lockout, and the first nginx row that a variable without "_enable" is still
  // compared.
  const Case cases[] = {
      {svc("quorvane_host", "quorvane_host", "quorvane_host_enable"), "self"},
      {svc("agent", "quorvane_host", ""), "self"},
      {svc("agent", "agent", "quorvane_host_enable"), "self"},
      {svc("sshd", "sshd", "sshd_enable"), "lockout"},
      {svc("netif", "netif", ""), "lockout"},
      {svc("routing", "routing", "routing_enable"), "lockout"},
      {svc("SSHD", "SSHD", "SSHD_enable"), ""},
      {svc("sshd", "sshd", "quorvane_host_enable"), "self"},
      {svc("nginx", "nginx", "sshd"), "lockout"},
      {svc("nginx", "nginx", "nginx_enable"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kGuard.ClassOf(c.s), c.want) << c.s.Name << "/" << c.s.Rcvar;
}

TEST(Guard, Check) {
  Service self = svc("quorvane_host", "quorvane_host", "quorvane_host_enable");
  Service sshd = svc("sshd", "sshd", "sshd_enable");
  // Verbs outside the three that take a service away pass even for the own service, the empty one
  // included.
  for (const char* verb : {"start", "enable", "", "status"}) {
    EXPECT_FALSE(kGuard.Check(self, verb, false)) << verb;
  }
  // allowLockout is true here to show that it does not help against "protected-self".
  auto r = kGuard.Check(self, "stop", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "protected-self");
  EXPECT_EQ(
      r->Err().Text(),
      "refused: quorvane_host is this agent's own service, and to stop it would end the process answering "
      "this call with nothing left to bring it back. This is refused whatever arguments are given; do it "
      "from the console or over ssh");
  r = kGuard.Check(sshd, "restart", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "protected-lockout");
  EXPECT_EQ(r->Reason,
            "sshd is one of the ways into this host, and to restart it can leave the machine unreachable if "
            "anything goes wrong. Pass allowLockout: true to say you accept that");
  EXPECT_FALSE(kGuard.Check(sshd, "restart", true));
  EXPECT_FALSE(kGuard.Check(svc("nginx", "nginx", "nginx_enable"), "disable", false));

  // r still holds the lockout refusal from the restart, as the two checks above do not assign it.
  // It has to be found through an error wrapped around it, while a plain error yields nullptr.
  base::Error err = r->Err();
  const Refusal* got = AsRefusal(base::Fail("wrapped: {}", base::Cause(err)));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->ID, "protected-lockout");
  EXPECT_EQ(AsRefusal(base::Error::New("x")), nullptr);
}

}  // namespace
}  // namespace rcd
