/*
 * Checks the IPv4 and IPv6 range rules through IsPublicIp, then the multiaddr wrappers on top of
 * it.
 */
#include "p2p/core/ip_scope.h"

#include <gtest/gtest.h>

namespace lodestash::p2p {
namespace {

TEST(IpScope, PublicOnlyForGlobalUnicast) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"100.63.255.255", true},
      {"0.0.0.0", false},
      {"10.1.2.3", false},
      {"100.64.0.1", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"198.51.100.1", false},
      {"203.0.113.9", false},
      {"224.0.0.251", false},
      {"255.255.255.255", false},
      {"2001:4860::8888", true},
      {"2606:4700::1111", true},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:10.0.0.1", false},
      {"example.com", false},
      {"", false},
  };
  for (const auto& [ip, pub] : cases) EXPECT_EQ(IsPublicIp(ip), pub) << ip;

  EXPECT_TRUE(IsPublicAddr(*Multiaddr::Parse("/ip4/8.8.8.8/tcp/1")));
  // A name is not resolved: IpOf gives nullopt for it, so the answer is false.
  EXPECT_FALSE(IsPublicAddr(*Multiaddr::Parse("/dns4/example.com/tcp/1")));
  EXPECT_FALSE(IsPublicAddr(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/1")));
  // IpOf only extracts text, so a loopback address is returned too.
  EXPECT_EQ(IpOf(*Multiaddr::Parse("/ip6/::1/tcp/1")), std::optional<std::string>("::1"));
}

}  // namespace
}  // namespace lodestash::p2p
