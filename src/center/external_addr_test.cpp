/*
 * Runs one table of cases through Multiaddr::Parse and ExternalAddrPortWarning, so a new situation
 * needs only a new row. Rows that must stay quiet expect an empty string; the others have the
 * start of the line, the bound port and the absence of a line break checked.
 */
#include "center/external_addr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lodestash::center {
namespace {

TEST(ExternalAddrPortWarning, WarnsOnlyWhenAFallbackLeftTheAdvertisedPortBehind) {
  struct Case {
    const char* name;
    std::string addr;
    int requested, bound;
    bool warns;
  } cases[] = {
      {"fell back, external still names the asked port", "/ip4/203.0.113.7/tcp/4501", 4501, 4502,
       true},
      {"fell back, external names a port forwarded to the asked one", "/dns4/c.example/tcp/80",
       4501, 4502, true},
      {"fell back, external already names the bound port", "/ip4/203.0.113.7/tcp/4502", 4501, 4502,
       false},
      {"no fallback, same port", "/ip4/203.0.113.7/tcp/4501", 4501, 4501, false},
      {"no fallback, a port forwarding", "/dns4/c.example/tcp/80", 4501, 4501, false},
      {"no TCP port", "/dns4/c.example", 4501, 4502, false},
      {"relayed address", "/ip4/198.51.100.1/tcp/4001/p2p-circuit", 4501, 4502, false},
      {"any port was asked for", "/ip4/127.0.0.1/tcp/4501", 0, 4502, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto addr = p2p::Multiaddr::Parse(c.addr);
    // ASSERT rather than EXPECT: a failed parse leaves no address to dereference below, so the
    // whole test stops here.
    ASSERT_TRUE(addr.ok()) << addr.error().Message();
    std::string warning = ExternalAddrPortWarning(*addr, c.requested, c.bound);
    if (!c.warns) {
      EXPECT_EQ(warning, "");
      continue;
    }
    // One line naming the address, the port it advertises and the bound one.
    EXPECT_THAT(warning,
                ::testing::StartsWith("warning: -external-addr " + c.addr + " advertises port " +
                                      std::to_string(*addr->TcpPort()) + ","));
    // The number is fixed, so each row that warns must use 4502 as its bound port.
    EXPECT_THAT(warning, ::testing::HasSubstr("listens on port 4502"));
    EXPECT_EQ(warning.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace lodestash::center
