// The box's host carries the NAT traversal parts: it reserves with its
// static relays, answers the stop and hole-punching protocols, and serves
// as a relay only once switched on.
#include "p2p/stack/stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "p2p/testing/local_host.h"
#include "util/testing/event_recorder.h"
#include "util/testing/temp_dir.h"

namespace lodestash::p2p {
namespace {

using testing::HostKey;
using testing::InfoOf;
using testing::LocalHost;

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(BoxHost, ReservesAndPunchesAndRelaysOnlyWhenSwitchedOn) {
  util::testing::EventRecorder<std::vector<Multiaddr>> relayAddrs;  // outlives the host
  util::testing::TempDir tmp("boxhost-");
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);  // port lock files go there

  auto relay = LocalHost(140);
  relay::RelayService::Attach(*relay, HostKey(140), {}, util::Log{});
  relay->SetRelayService(true);
  auto box = NewBoxHost(HostKey(141), 0, {InfoOf(*relay)}, util::Log{});
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_TRUE(box.ok()) << box.error().Message();
  Host& h = **box;

  h.addrManager().Subscribe(
      [&](const std::vector<Multiaddr>&) { relayAddrs.Push(h.addrManager().RelayAddrs()); });
  relayAddrs.Push(h.addrManager().RelayAddrs());
  ASSERT_TRUE(relayAddrs.WaitFor([](const auto& v) { return !v.back().empty(); }));
  auto circuit = h.addrManager().RelayAddrs()[0];
  EXPECT_EQ(circuit.PeerID(), relay->ID());
  auto advertised = h.Addrs();
  EXPECT_NE(std::find(advertised.begin(), advertised.end(), circuit), advertised.end());

  auto protocols = h.Protocols();
  EXPECT_TRUE(Has(protocols, relay::kStopProtocol));
  EXPECT_TRUE(Has(protocols, dcutr::kProtocol));
  EXPECT_FALSE(Has(protocols, relay::kHopProtocol));
  EXPECT_FALSE(h.RelayServiceEnabled());
  h.SetRelayService(true);
  EXPECT_TRUE(Has(h.Protocols(), relay::kHopProtocol));
  h.SetRelayService(false);
  EXPECT_FALSE(Has(h.Protocols(), relay::kHopProtocol));
}

}  // namespace
}  // namespace lodestash::p2p
