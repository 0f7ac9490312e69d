/*
 * Checks the roster conversion with one usable node and two that must disappear, each for a
 * different reason.
 */
#include "center/official_roster.h"

#include <gtest/gtest.h>

namespace lodestash::center {
namespace {

constexpr const char* kPeerA = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr const char* kPeerB = "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB";

TEST(OfficialRosterAddrInfo, SkipsUndecodableNodesAndDropsBadAddresses) {
  // "bb" has a good address, so only its peer ID can cause the skip; "cc" has a good ID and loses
  // its only address.
  std::vector<OfficialNodeEntry> nodes = {
      {"aa", kPeerA, {"/ip4/10.0.0.1/tcp/4001", "not-an-addr", "/dns4/a.example/tcp/1"}},
      {"bb", "not-a-peer-id", {"/ip4/10.0.0.2/tcp/4001"}},
      {"cc", kPeerB, {"garbage"}},  // nothing left: skipped
  };
  auto infos = officialRosterAddrInfo(nodes);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].id.ToString(), kPeerA);
  ASSERT_EQ(infos[0].addrs.size(), 2u);
  EXPECT_EQ(infos[0].addrs[0].ToString(), "/ip4/10.0.0.1/tcp/4001");
  EXPECT_EQ(infos[0].addrs[1].ToString(), "/dns4/a.example/tcp/1");
}

}  // namespace
}  // namespace lodestash::center
