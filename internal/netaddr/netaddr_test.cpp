#include "internal/netaddr/netaddr.h"

#include <gtest/gtest.h>

namespace netaddr {
namespace {

TEST(IsLoopbackHost, Classifies) {
  for (const char* h : {"localhost", " LOCALHOST ", "agent.localhost", "localhost.localdomain", "127.0.0.1",
                        "127.255.3.4", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"", "0.0.0.0", "::", "[::]", "::2", "10.0.0.1", "128.0.0.1", "127.000.0.1",
                        "localhost.example.com", "mylocalhost"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host, port, err;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:80", "127.0.0.1", "80", ""},
           {"[::1]:80", "::1", "80", ""},
           {":80", "", "80", ""},
           {"[::]:", "::", "", ""},
           {"host:", "host", "", ""},
           {"host", "", "", "address host: missing port in address"},
           {"::1:80", "", "", "address ::1:80: too many colons in address"},
           {"[::1]", "", "", "address [::1]: missing port in address"},
           {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
           {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
           {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
       }) {
    auto got = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    } else {
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

// What every reader of a port takes as one (the listeners, the name
// servers a lookup asks and the one a dynamic update goes to, the
// validation fetches, a browser origin's port): a service's name is no
// number (a listener looks it up), and digits past 65535 are refused, not
// cut down to a port.
TEST(ParsePort, Table) {
  struct Case {
    std::string in;
    int port;  // -1: refused as no number; -2: refused as out of range
  };
  for (const Case& c : std::vector<Case>{
           {"80", 80},
           {"0", 0},
           {"00053", 53},
           {"65535", 65535},
           {"65536", -2},
           {"99999", -2},
           {"000080", -2},
           {"", -1},
           {"https", -1},
           {"+80", -1},
           {" 80", -1},
           {"80 ", -1},
           {"-1", -1},
       }) {
    auto got = ParsePort(c.in);
    if (c.port >= 0) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.port) << c.in;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Is(ErrNotNumeric), c.port == -1) << c.in << ": " << got.error().Text();
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("box.example.com", "9745"), "box.example.com:9745");
}

}  // namespace
}  // namespace netaddr
