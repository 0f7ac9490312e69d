#include "p2p/host/addr_manager.h"

#include <gtest/gtest.h>

#include <atomic>

namespace lodestash::p2p {
namespace {

using namespace std::chrono_literals;

Multiaddr A(const std::string& s) { return *Multiaddr::Parse(s); }

struct Fixture {
  std::atomic<int> interfaceReads{0};
  std::vector<std::string> ifs = {"127.0.0.1", "192.168.1.5"};
  std::vector<std::vector<Multiaddr>> delivered;
  AddrManager am;

  explicit Fixture(size_t threshold = 2)
      : am(AddrManagerOptions{.observedThreshold = threshold,
                              .maxObserved = 3,
                              .maxObserversPerAddr = 2,
                              .observedTtl = 10min,
                              .interfaces = [this] {
                                ++interfaceReads;
                                return ifs;
                              }}) {
    am.Subscribe([this](const std::vector<Multiaddr>& now) { delivered.push_back(now); });
  }
};

TEST(AddrManager, ListenAddrsExpandOnceAndRefreshOnlyOnChange) {
  Fixture f;
  f.am.SetListenAddrs({A("/ip4/0.0.0.0/tcp/4001")});
  std::vector<Multiaddr> want = {A("/ip4/127.0.0.1/tcp/4001"), A("/ip4/192.168.1.5/tcp/4001")};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.am.Addrs(), want);
  EXPECT_EQ(f.interfaceReads.load(), 1) << "Addrs() must not read the interfaces";
  ASSERT_EQ(f.delivered.size(), 1u);

  f.am.RefreshInterfaces();  // nothing changed: no event
  EXPECT_EQ(f.delivered.size(), 1u);
  f.ifs.push_back("10.0.0.7");
  f.am.RefreshInterfaces();
  ASSERT_EQ(f.delivered.size(), 2u);
  EXPECT_EQ(f.delivered.back().back(), A("/ip4/10.0.0.7/tcp/4001"));

  // A concrete listen address is used as it is, without reading interfaces.
  Fixture g;
  g.am.SetListenAddrs({A("/ip4/127.0.0.1/tcp/9")});
  g.am.RefreshInterfaces();
  EXPECT_EQ(g.am.Addrs(), std::vector<Multiaddr>{A("/ip4/127.0.0.1/tcp/9")});
  EXPECT_EQ(g.interfaceReads.load(), 0);
}

// An observed address is advertised only once enough distinct observers
// report it; one observer repeating itself, or claiming a relay or garbage
// address, changes nothing.
TEST(AddrManager, ObservedAddressesNeedDistinctObservers) {
  Fixture f(2);
  auto now = util::Clock::now();
  f.am.SetListenAddrs({A("/ip4/127.0.0.1/tcp/4001")});
  auto pub = A("/ip4/203.0.113.9/tcp/4001");
  for (int i = 0; i < 5; ++i) f.am.AddObserved(pub, "198.51.100.1", now);
  f.am.AddObserved(A("/ip4/198.51.100.7/tcp/1/p2p-circuit"), "198.51.100.2", now);
  f.am.AddObserved(A("/ip4/203.0.113.9/udp/4001/quic-v1"), "198.51.100.2", now);
  EXPECT_EQ(f.am.Addrs().size(), 1u);
  EXPECT_EQ(f.am.ObservedAddrs(1), std::vector<Multiaddr>{pub});  // tried, not advertised

  // A second observer (its report carries our peer id, as js sends it).
  f.am.AddObserved(
      A("/ip4/203.0.113.9/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"),
      "198.51.100.2", now);
  EXPECT_EQ(f.am.Addrs().back(), pub);
  EXPECT_EQ(f.delivered.back().back(), pub);

  // Observations expire.
  f.am.Expire(now + 11min);
  EXPECT_TRUE(f.am.ObservedAddrs(1).empty());
  EXPECT_EQ(f.delivered.back(), std::vector<Multiaddr>{A("/ip4/127.0.0.1/tcp/4001")});
}

TEST(AddrManager, ObservedTableIsBounded) {
  Fixture f(1);
  auto now = util::Clock::now();
  for (int i = 0; i < 10; ++i) {
    f.am.AddObserved(A("/ip4/203.0.113." + std::to_string(i) + "/tcp/1"), "o1", now);
  }
  EXPECT_EQ(f.am.ObservedAddrs(1).size(), 3u);
  // Observers per address are capped; the address stays known.
  auto a = A("/ip4/203.0.113.0/tcp/1");
  for (int i = 0; i < 10; ++i) f.am.AddObserved(a, "x" + std::to_string(i), now);
  EXPECT_EQ(f.am.ObservedAddrs(2), std::vector<Multiaddr>{a});
  EXPECT_TRUE(f.am.ObservedAddrs(3).empty());
  // Once an address has expired, a newcomer takes its place.
  auto later = now + 11min;
  f.am.AddObserved(A("/ip4/203.0.113.99/tcp/1"), "o2", later);
  EXPECT_EQ(f.am.ObservedAddrs(1).front(), A("/ip4/203.0.113.99/tcp/1"));
}

TEST(AddrManager, AdvertisedOrderAndSources) {
  Fixture f(1);
  f.am.SetListenAddrs({A("/ip4/127.0.0.1/tcp/4001")});
  f.am.SetMapped({A("/ip4/203.0.113.1/tcp/5000")});
  f.am.AddObserved(A("/ip4/203.0.113.2/tcp/4001"), "o", util::Clock::now());
  auto relay =
      A("/ip4/198.51.100.7/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq/"
        "p2p-circuit");
  f.am.SetRelayAddrs({relay});
  EXPECT_EQ(f.am.Addrs(),
            (std::vector<Multiaddr>{A("/ip4/127.0.0.1/tcp/4001"), A("/ip4/203.0.113.1/tcp/5000"),
                                    A("/ip4/203.0.113.2/tcp/4001"), relay}));
  size_t events = f.delivered.size();
  f.am.SetRelayAddrs({relay});  // the same again: no event
  EXPECT_EQ(f.delivered.size(), events);
  f.am.SetRelayAddrs({});
  EXPECT_EQ(f.delivered.size(), events + 1);
  EXPECT_EQ(f.am.RelayAddrs().size(), 0u);
}

}  // namespace
}  // namespace lodestash::p2p
