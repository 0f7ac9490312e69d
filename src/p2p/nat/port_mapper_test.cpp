// Port mapping against fake gateways on loopback (p2p/testing/fake_gateways.h).
#include "p2p/nat/port_mapper.h"

#include <gtest/gtest.h>

#include "p2p/nat/natpmp_gateway.h"
#include "p2p/testing/fake_gateways.h"
#include "p2p/testing/log_lines.h"
#include "util/testing/deadline.h"
#include "util/testing/event_recorder.h"

namespace lodestash::p2p {
namespace {

using namespace std::chrono_literals;
using testing::FakeNatPmpGateway;
using testing::FakeUpnpGateway;
using testing::LogLines;
using util::testing::EventRecorder;
using util::testing::TestDeadline;

constexpr uint16_t kPort = 4321;

// Rendering each report as plain strings lets a test compare it with a literal list, where an
// empty list means that nothing is mapped.
std::vector<std::string> Texts(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.ToString());
  return out;
}

// Options for one protocol on one fake, a short lease, reports recorded.
PortMapperOptions Opts(EventRecorder<std::vector<std::string>>& reports, util::Log log = {}) {
  PortMapperOptions o;
  o.port = kPort;
  o.lease = 900ms;  // renewed every 300 ms
  // Both protocols start switched off, so a test has to turn on the ones it wants to exercise.
  o.natpmp = o.upnp = false;
  o.log = std::move(log);
  // The callback keeps a reference, so `reports` must outlive the mapper. The tests declare the
  // recorder before the mapper, which is therefore destroyed first.
  o.onMapped = [&reports](std::vector<Multiaddr> addrs) { reports.Push(Texts(addrs)); };
  return o;
}

bool Reported(EventRecorder<std::vector<std::string>>& reports,
              const std::vector<std::string>& want) {
  // Searches every report so far, not just the newest, so a later report cannot hide the match.
  // The list must be equal as a whole: an extra address makes it a different report.
  return reports.WaitFor(
      [&](const auto& all) { return std::find(all.begin(), all.end(), want) != all.end(); });
}

TEST(PortMapper, NatPmpMapsRenewsAndRemovesAtClose) {
  FakeNatPmpGateway gw;
  // A port other than 4321 lets the checks below tell the assigned port from the requested one.
  gw.SetAssignedPort(40000);  // the gateway decides the external port
  EventRecorder<std::vector<std::string>> reports;
  LogLines log;
  auto o = Opts(reports, log.Sink());
  o.natpmp = true;
  o.natpmpGateway = gw.Address();
  auto m = PortMapper::Start(o);
  ASSERT_TRUE(Reported(reports, {"/ip4/8.8.8.8/tcp/40000"})) << ::testing::PrintToString(log.All());
  // Renewed before the lease runs out, asking for the port it was given.
  auto reqs = gw.Requests(2);
  // Nothing has been assigned yet at the first request, so the mapper suggests its own port, 4321,
  // for the outside as well.
  EXPECT_EQ(reqs[0].internal, kPort);
  EXPECT_EQ(reqs[0].external, kPort);
  EXPECT_EQ(reqs[0].lifetime, 1u);  // 900 ms, rounded up to whole seconds
  EXPECT_EQ(reqs[1].external, 40000);

  // A new external address is reported at the next renewal.
  gw.SetExternalIp("1.1.1.1");
  ASSERT_TRUE(Reported(reports, {"/ip4/1.1.1.1/tcp/40000"}));

  // Counting before Close makes the later call ask for one request more than had already arrived,
  // so the check looks at what closing sent and not at an old renewal.
  size_t before = gw.Requests().size();
  m->Close();
  auto last = gw.Requests(before + 1).back();
  // A lifetime of 0 is how NAT-PMP asks for a mapping to be deleted.
  EXPECT_EQ(last.lifetime, 0u);
  EXPECT_EQ(last.external, 40000);
  // Closing must also withdraw the address: the last report is an empty list, so a listener does
  // not go on advertising a port that is no longer mapped.
  EXPECT_EQ(reports.All().back(), std::vector<std::string>{});
  EXPECT_TRUE(m->Mapped().empty());
}

TEST(PortMapper, UpnpMapsRetriesConflictsAndPermanentLeasesAndDeletesAtClose) {
  struct Case {
    const char* name;
    int failCode;
  };
  // With 0 the first request succeeds. With 718 or 725 the first request is refused, and reqs[1]
  // is the retry, which has to differ in its external port or its lease.
  for (const Case& c : {Case{"plain", 0}, Case{"conflict", 718}, Case{"permanent only", 725}}) {
    SCOPED_TRACE(c.name);
    FakeUpnpGateway gw;
    if (c.failCode) gw.FailAddPortMapping(c.failCode, 1);
    EventRecorder<std::vector<std::string>> reports;
    auto o = Opts(reports);
    o.upnp = true;
    o.upnpOptions.descriptionUrl = gw.DescriptionUrl();
    auto m = PortMapper::Start(o);
    // Waits for any report instead of a given one, because in the conflict case the external port
    // is not known beforehand.
    ASSERT_TRUE(reports.WaitFor([](const auto& all) { return !all.empty(); }));
    auto reqs = gw.Requests();
    // A failing case needs the refused request and its retry. More may follow, since the 900 ms
    // lease is renewed every 300 ms, so the count is only a lower bound.
    ASSERT_GE(reqs.size(), c.failCode ? 2u : 1u);
    EXPECT_EQ(reqs[0].internal, kPort);
    EXPECT_EQ(reqs[0].external, kPort);
    uint16_t external = kPort;
    if (c.failCode == 718) {
      // The mapper chooses the new port itself, so the test reads it from the retry and uses it
      // for the report and the deletion below.
      external = reqs[1].external;  // another port, in the high range
      EXPECT_GE(external, 10000);
    }
    if (c.failCode == 725) {
      // The retry asks for a lease of 0, which means no expiry, as this gateway accepts nothing
      // else.
      EXPECT_EQ(reqs[1].lifetime, 0u);
    }
    EXPECT_EQ(reports.All()[0],
              std::vector<std::string>{"/ip4/8.8.8.8/tcp/" + std::to_string(external)});
    m->Close();
    // The deletion must name the port that was really mapped. After a conflict, deleting 4321
    // would hit the entry that was there first.
    EXPECT_EQ(gw.Deletions(1), std::vector<uint16_t>{external});
  }
}

TEST(PortMapper, SsdpFindsTheGatewayOnTheLoopbackInterface) {
  FakeUpnpGateway gw(/*ssdp=*/true);
  // Joining the multicast group depends on the machine, so failing to listen skips the test
  // instead of failing it.
  if (!gw.SsdpListening()) GTEST_SKIP() << "cannot listen for SSDP on 239.255.255.250:1900 here";
  upnp::DiscoverOptions o;
  // Keeps the search on loopback, where the fake listens. descriptionUrl stays empty, as setting
  // it would bypass SSDP.
  o.multicastIf = "127.0.0.1";
  o.ssdpWait = 1000ms;
  auto g = upnp::Gateway::Discover(TestDeadline(), o);
  ASSERT_TRUE(g.ok()) << g.error().Message();
  EXPECT_EQ((*g)->Address(), "127.0.0.1");
  EXPECT_EQ((*g)->LocalIp(), "127.0.0.1");
}

TEST(PortMapper, NoGatewayIsOneQuietLine) {
  LogLines log;
  EventRecorder<std::vector<std::string>> reports;
  auto o = Opts(reports, log.Sink());
  o.natpmp = o.upnp = true;
  o.natpmpGateway = "127.0.0.1";  // nothing answers on 5351 here
  // A set description URL makes Discover skip SSDP, so a real gateway on the network cannot answer
  // in place of the absent one.
  o.upnpOptions.descriptionUrl = "http://127.0.0.1:1/rootDesc.xml";
  auto m = PortMapper::Start(o);
  ASSERT_TRUE(log.WaitPrefix("nat: no UPnP or NAT-PMP gateway found"));
  m->Close();
  // Counted after Close, so a second line written while shutting down would fail the test too.
  EXPECT_EQ(log.Size(), 1u) << ::testing::PrintToString(log.All());
  EXPECT_EQ(reports.Size(), 0u);
}

TEST(PortMapper, PrivateExternalAddressIsNotAdvertised) {
  FakeNatPmpGateway gw;
  gw.SetExternalIp("192.168.7.1");  // a second NAT behind this one
  LogLines log;
  EventRecorder<std::vector<std::string>> reports;
  auto o = Opts(reports, log.Sink());
  o.natpmp = true;
  o.natpmpGateway = gw.Address();
  auto m = PortMapper::Start(o);
  // Waiting for this line shows that the mapper got as far as a mapping; without it, an empty
  // recorder could just mean that nothing had happened yet.
  ASSERT_TRUE(log.WaitPrefix("nat: mapping port 4321 on the NAT-PMP gateway"));
  m->Close();
  EXPECT_EQ(reports.Size(), 0u);
}

TEST(PortMapper, GarbageFromAUpnpGatewayIsRefused) {
  // 100 KiB is more than the 64 KiB of kUpnpMaxResponse, so reading this body has to end with the
  // size error.
  const std::string longBody(100 * 1024, 'x');
  std::string hugeXml = "<root>" + std::string(200 * 1024, 'a') + "</root>";
  struct Case {
    const char* name;
    std::string answer;  // the whole HTTP answer, or a description (isXml)
    bool isXml;
    bool endless;
  };
  const Case cases[] = {
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", false, false},
      {"endless stream", "HTTP/1.1 200 OK\r\nX: " + std::string(4096, 'y'), false, true},
      {"body beyond the limit", "HTTP/1.1 200 OK\r\n\r\n" + longBody, false, false},
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 9999\r\n\r\nabc", false, false},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, false},
      {"xml garbage", "<<<>>>&&&<![CDATA[", true, false},
      {"no WAN service",
       "<root><device><serviceList><service><serviceType>x</serviceType>"
       "</service></serviceList></device></root>",
       true, false},
      {"control URL elsewhere",
       "<root><URLBase>http://10.9.8.7:80/</URLBase><device><serviceList><service>"
       "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
       "<controlURL>/ctl</controlURL></service></serviceList></device></root>",
       true, false},
      {"service type with a header",
       "<root><device><serviceList><service>"
       "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1\r\nX: y</serviceType>"
       "<controlURL>/ctl</controlURL></service></serviceList></device></root>",
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpnpGateway gw;
    if (c.isXml) {
      gw.SetDescription(c.answer);
    } else {
      gw.SetGarbage(c.answer, c.endless);
    }
    auto g = upnp::Gateway::FromDescription(TestDeadline(), gw.DescriptionUrl());
    EXPECT_FALSE(g.ok());
  }
  // A SOAP answer without an address.
  FakeUpnpGateway gw;
  gw.SetExternalIp("not-an-ip");
  auto g = upnp::Gateway::FromDescription(TestDeadline(), gw.DescriptionUrl());
  // The description is good here, so discovery must succeed and only the address query may fail.
  ASSERT_TRUE(g.ok()) << g.error().Message();
  EXPECT_FALSE((*g)->ExternalIp(TestDeadline()).ok());
}

TEST(PortMapper, GarbageFromANatPmpGatewayIsRefused) {
  const std::pair<const char*, Bytes> cases[] = {
      {"wrong version", {1, 128, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8}},
      {"request opcode", {0, 2, 0, 0}},
      {"error result", {0, 130, 0, 3, 0, 0, 0, 0, 0x10, 0xe1, 0, 0, 0, 0, 0, 60}},
      {"another port", {0, 130, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x9c, 0x40, 0, 0, 0, 60}},
      {"external port 0", {0, 130, 0, 0, 0, 0, 0, 0, 0x10, 0xe1, 0, 0, 0, 0, 0, 60}},
  };
  FakeNatPmpGateway gw;
  // Discovery runs while the fake still answers properly; the bad answers are set afterwards and
  // all meet the same gateway object.
  auto g = natpmp::Gateway::Discover(TestDeadline(), gw.Address());
  ASSERT_TRUE(g.ok()) << g.error().Message();
  for (const auto& [name, raw] : cases) {
    gw.SetGarbage(raw);
    // The deadline of 5 s bounds each call, so a client that drops a bad answer and keeps waiting
    // still ends with an error.
    EXPECT_FALSE((*g)->Map(TestDeadline(5s), kPort, kPort, 60).ok()) << name;
  }
  gw.SetGarbage({0, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // 0.0.0.0
  EXPECT_FALSE((*g)->ExternalIp(TestDeadline(5s)).ok());
}

}  // namespace
}  // namespace lodestash::p2p
