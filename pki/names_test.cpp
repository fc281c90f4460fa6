#include "pki/names.h"

#include <gtest/gtest.h>

namespace pki {
namespace {

TEST(CheckIssueName, Table) {
  struct Row {
    std::string name;
    bool ok;
  } rows[] = {
      {"host.internal", true},
      {"*.lan", true},
      {"10.0.0.1", true},
      {"2001:db8::1", true},
      {"a", true},
      {std::string(63, 'a') + ".lan", true},
      {std::string(64, 'a') + ".lan", false},
      {"Host.internal", false},
      {"host.internal.", false},
      {"a_b.lan", false},
      {"a.*.lan", false},
      {"*.*.lan", false},
      {"*", false},
      {"-a.lan", false},
      {"a-.lan", false},
      {"a..lan", false},
      {"", false},
      {std::string(62, 'a') + "." + std::string(62, 'a') + "." + std::string(62, 'a') + "." +
           std::string(62, 'a') + ".a",
       true},  // 253
      {std::string(62, 'a') + "." + std::string(62, 'a') + "." + std::string(62, 'a') + "." +
           std::string(62, 'a') + ".aa",
       false},  // 254
  };
  for (const Row& r : rows) {
    base::Error err = CheckIssueName(r.name);
    EXPECT_EQ(!err, r.ok) << r.name;
  }
  EXPECT_EQ(
      CheckIssueName("A.lan").Text(),
      "names: \"A.lan\" is neither an address nor a DNS name (lower-case letters, digits, '-' and '.', a "
      "leading *. for a wildcard)");
}

}  // namespace
}  // namespace pki
