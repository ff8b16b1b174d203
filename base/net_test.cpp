/*
 * Checks the splitting of host:port texts, including forms that must be refused, and the joining
 * that brackets IPv6 hosts, by calling both functions on literal texts.
 */
#include "base/net.h"

#include <gtest/gtest.h>

namespace wendrel {
namespace {

TEST(Net, SplitHostPortTable) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:9443", true, "127.0.0.1", "9443"},
      {":9443", true, "", "9443"},
      {"[::1]:8080", true, "::1", "8080"},
      {"centre.lab:", true, "centre.lab", ""},
      {"centre.lab", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // An ASSERT, because r is dereferenced below and that is only valid when it holds a value.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
  EXPECT_EQ(SplitHostPort("x").error().message(), "address x: missing port in address");
}

TEST(Net, JoinBracketsIPv6) {
  EXPECT_EQ(JoinHostPort("fd00::5", "9443"), "[fd00::5]:9443");
  EXPECT_EQ(JoinHostPort("10.1.2.3", "80"), "10.1.2.3:80");
}

}  // namespace
}  // namespace wendrel
