// Rendezvous directory and mDNS between real hosts, and a DHT host facing
// peers that misbehave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "p2p/kad/dht.h"
#include "p2p/kad/kad_message.h"
#include "p2p/discovery/mdns.h"
#include "p2p/discovery/rendezvous.h"
#include "p2p/multiformats/varint.h"
#include "p2p/testing/local_host.h"
#include "p2p/testing/log_lines.h"
#include "util/testing/context_thread.h"
#include "util/testing/deadline.h"
#include "util/testing/eventually.h"
#include "util/testing/temp_dir.h"

namespace lodestash::p2p {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::InfoOf;
using testing::LocalHost;
using testing::LogLines;
using util::testing::ContextThread;
using util::testing::Eventually;
using util::testing::TempDir;
using util::testing::TestDeadline;

// A loopback port that nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000001);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A record left behind by a host that is gone: nothing listens on its port.
std::string WriteStaleRecord(const fs::path& dir) {
  std::string goneId = PeerId::FromEd25519(Bytes(32, 73)).ToString();
  fs::create_directories(dir);
  std::ofstream(dir / (goneId + ".json"))
      << R"({"id":")" << goneId << R"(","addrs":["/ip4/127.0.0.1/tcp/)" << ClosedPort() << R"("]})";
  return goneId;
}

// Both loops poll only once an hour, so the connection can only come from the
// pass a loop runs as soon as it starts: A's pass ran before B existed, so it
// is B's first pass that finds A's record and dials.
TEST(RendezvousHostsTest, TwoHostsConnectOnTheFirstPass) {
  TempDir tmp("rdv-first-");
  fs::path dir = tmp.path() / "rendezvous";
  auto a = LocalHost(71), b = LocalHost(72);
  std::string goneId = WriteStaleRecord(dir);
  LogLines logA, logB;
  constexpr auto kInterval = std::chrono::hours(1);
  std::string failed = "rendezvous: connect to " + goneId + " failed: ";
  util::Status resultA = util::Ok();
  {
    ContextThread la([&](const util::Context& c) {
      resultA = RendezvousDiscovery(c, *a, dir, kInterval, logA.Sink());
    });
    // A's first pass is over once it has tried the stale record.
    ASSERT_TRUE(logA.WaitPrefix(failed)) << ::testing::PrintToString(logA.lines);
    ASSERT_TRUE(fs::exists(dir / (a->ID().ToString() + ".json")));
    ContextThread lb([&](const util::Context& c) {
      (void)RendezvousDiscovery(c, *b, dir, kInterval, logB.Sink());
    });
    // B's first pass dials both records, in the directory's order.
    const std::string connected = "rendezvous: connected to " + a->ID().ToString();
    ASSERT_TRUE(logB.WaitPrefix(connected)) << ::testing::PrintToString(logB.lines);
    ASSERT_TRUE(logB.WaitPrefix(failed)) << ::testing::PrintToString(logB.lines);
    // A counts the connection once its side of the upgrade is through.
    ASSERT_TRUE(Eventually([&] { return a->ConnectednessTo(b->ID()) == Connectedness::Connected; }))
        << ::testing::PrintToString(logA.lines);
    EXPECT_EQ(logB.Count(connected), 1u);
    EXPECT_EQ(logB.CountPrefix(failed), 1u);
    EXPECT_EQ(logA.CountPrefix(failed), 1u);
    EXPECT_EQ(logA.CountPrefix("rendezvous: connect to " + b->ID().ToString()), 0u);
  }
  EXPECT_TRUE(resultA.ok());
  // Both removed their own record; the stale one stays.
  EXPECT_FALSE(fs::exists(dir / (a->ID().ToString() + ".json")));
  EXPECT_FALSE(fs::exists(dir / (b->ID().ToString() + ".json")));
  EXPECT_TRUE(fs::exists(dir / (goneId + ".json")));
  a->Close();
  b->Close();
}

// A record whose host is gone is tried again on every poll, not given up.
TEST(RendezvousHostsTest, StaleRecordsAreRetriedOnEveryPoll) {
  TempDir tmp("rdv-stale-");
  fs::path dir = tmp.path() / "rendezvous";
  auto a = LocalHost(74);
  std::string goneId = WriteStaleRecord(dir);
  LogLines logA;
  std::string failed = "rendezvous: connect to " + goneId + " failed: ";
  {
    ContextThread la([&](const util::Context& c) {
      (void)RendezvousDiscovery(c, *a, dir, std::chrono::milliseconds(50), logA.Sink());
    });
    ASSERT_TRUE(logA.WaitFor([&](const LogLines::Lines& l) {
      return LogLines::CountPrefixIn(l, failed) >= 3;
    })) << ::testing::PrintToString(logA.lines);
  }
  EXPECT_TRUE(fs::exists(dir / (goneId + ".json")));
  a->Close();
}

TEST(MdnsHostsTest, TwoHostsFindEachOther) {
  MdnsOptions opts;
  // A port of this test run's own keeps it apart from other mDNS users
  // on the machine; the group is the standard one.
  opts.port = static_cast<uint16_t>(20000 + ::getpid() % 20000);
  auto a = LocalHost(81), b = LocalHost(82);
  LogLines logA, logB;
  auto ma = StartMDNS(*a, logA.Sink(), opts);
  ASSERT_TRUE(ma.ok()) << ma.error().Message();
  auto mb = StartMDNS(*b, logB.Sink(), opts);
  ASSERT_TRUE(mb.ok()) << mb.error().Message();
  ASSERT_TRUE(Eventually([&] { return a->ConnectednessTo(b->ID()) == Connectedness::Connected; }));
  ASSERT_TRUE(Eventually([&] {
    return logA.Count("mdns: connected to " + b->ID().ToString()) +
               logB.Count("mdns: connected to " + a->ID().ToString()) >=
           1;
  }));
  // Neither ever dials itself.
  EXPECT_EQ(logA.CountPrefix("mdns: connect to " + a->ID().ToString()), 0u);
  EXPECT_EQ(logA.CountPrefix("mdns: connected to " + a->ID().ToString()), 0u);

  // Garbage on the group is ignored; the service keeps answering.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(opts.port);
  dst.sin_addr.s_addr = htonl(0x7f000001);
  for (const char* junk : {"", "\x00\x00\x84\x00\xff\xff", "hello world, not dns at all"}) {
    ::sendto(fd, junk, std::strlen(junk) + 6, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  }
  ::close(fd);
  (*ma)->Close();
  (*mb)->Close();
  a->Close();
  b->Close();
}

// Sends raw frames on a DHT stream.
struct RawDhtStream {
  StreamPtr s;
  RawDhtStream(Host& from, Host& to) {
    auto ctx = TestDeadline();
    (void)from.Connect(ctx, InfoOf(to));
    auto st = from.NewStream(ctx, to.ID(), std::string(kDhtProtocol));
    if (!st.ok()) throw std::runtime_error("open a DHT stream: " + st.error().Message());
    s = *st;
  }
  bool Send(ByteView b) { return s->Write(TestDeadline(), b).ok(); }
  // True when the server reset or closed the stream (not when the wait ran out).
  bool Ended() {
    uint8_t buf[64];
    auto n = s->Read(TestDeadline(), buf);
    return !n.ok() && (util::Is(n.error(), ErrEndOfStream) || util::Is(n.error(), ErrStreamReset));
  }
};

TEST(DhtBadPeersTest, OversizedMessagesFloodsAndStallingPeersAreContained) {
  LogLines log;
  auto server = LocalHost(91), peer = LocalHost(92);
  DHTOptions opts;
  opts.log = log.Sink();
  opts.providerLimits.maxPerPeer = 10;
  auto d = DHT::Create(*server, opts);
  ASSERT_TRUE(d.ok());

  {  // A length prefix over 4 MiB: the stream is reset before anything is read.
    RawDhtStream raw(*peer, *server);
    Bytes prefix;
    AppendUvarint(prefix, kad::kMaxMessageSize + 1);
    ASSERT_TRUE(raw.Send(prefix));
    EXPECT_TRUE(raw.Ended());
  }
  {  // A flood of ADD_PROVIDER from one peer fills only that peer's quota.
    RawDhtStream raw(*peer, *server);
    Bytes flood;
    for (int i = 0; i < 50; ++i) {
      kad::Message m = kad::NewMessage(kad::MessageType::kAddProvider,
                                       "\x12\x20" + std::string(31, 'k') + static_cast<char>(i));
      m.providers.push_back(kad::KadPeer{std::string(AsString(peer->ID().ToBytes())),
                                         {std::string(AsString(peer->Addrs()[0].ToBytes()))}});
      Bytes f = kad::EncodeFrame(m);
      flood.insert(flood.end(), f.begin(), f.end());
    }
    raw.Send(flood);
    EXPECT_TRUE(raw.Ended());
    EXPECT_EQ((*d)->ProviderRecords(), 10u);
  }
  {  // An unknown message type.
    RawDhtStream raw(*peer, *server);
    kad::Message m;
    m.type = static_cast<kad::MessageType>(42);
    ASSERT_TRUE(raw.Send(kad::EncodeFrame(m)));
    EXPECT_TRUE(raw.Ended());
  }
  EXPECT_GE(log.CountPrefix("dht: refused "), 1u);

  // A lookup through a peer that accepts streams and never answers ends after
  // the request timeout, drops that peer from the table, and still finds the
  // provider known to a well-behaved peer.
  auto staller = LocalHost(93);
  std::atomic<int> stalled{0};
  staller->SetStreamHandler(std::string(kDhtProtocol), [&](const util::Context& life, StreamPtr s) {
    ++stalled;
    uint8_t buf[4096];
    // Swallows the request and answers nothing; stops only at the asker's
    // half-close (ErrEndOfStream), its reset, or the host's close.
    while (s->Read(life, buf).ok()) {
    }
  });
  auto asker = LocalHost(94);
  DHTOptions askOpts;
  askOpts.requestTimeout = 1s;
  auto ask = DHT::Create(*asker, askOpts);
  ASSERT_TRUE(ask.ok());
  auto ctx = TestDeadline();
  auto other = LocalHost(95);
  auto good = DHT::Create(*other, {});
  ASSERT_TRUE(good.ok());
  for (Host* h : {server.get(), staller.get(), other.get()}) {
    ASSERT_TRUE(asker->Connect(ctx, InfoOf(*h)).ok());
  }
  ASSERT_TRUE(other->Connect(ctx, InfoOf(*server)).ok());
  ASSERT_TRUE(Eventually([&] { return (*ask)->RoutingTable().Size() == 3; }));
  // The provider needs a peer in its own table too before it can announce.
  ASSERT_TRUE(Eventually([&] { return (*good)->RoutingTable().Size() >= 1; }));
  Cid key = Cid::RawSha256(AsBytes("stall test"));
  auto provided = (*good)->Provide(ctx, key);
  ASSERT_TRUE(provided.ok()) << provided.error().Message();
  // The staller never answers and never lets go, so a lookup that waited
  // for it could only end with its context: it must end well before that.
  auto lookup = TestDeadline();
  auto found = (*ask)->FindProviders(lookup, key, 0);
  EXPECT_FALSE(lookup.Done()) << "the lookup waited for the stalling peer until its context ended";
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, other->ID());
  EXPECT_GE(stalled.load(), 1);
  EXPECT_FALSE((*ask)->RoutingTable().Contains(std::string(AsString(staller->ID().ToBytes()))));
  for (auto* x : {&*ask, &*good, &*d}) (*x)->Close();
  for (auto* h : {asker.get(), staller.get(), other.get(), server.get(), peer.get()}) h->Close();
}

}  // namespace
}  // namespace lodestash::p2p
