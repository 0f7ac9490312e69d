#include "p2p/host/host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <optional>
#include <stdexcept>

#include "p2p/core/stream_errors.h"
#include "p2p/host/port_claim.h"
#include "p2p/testing/local_host.h"
#include "p2p/testing/log_lines.h"
#include "util/testing/deadline.h"
#include "util/testing/event_recorder.h"
#include "util/testing/eventually.h"
#include "util/testing/temp_dir.h"

namespace lodestash::p2p {
namespace {

using namespace std::chrono_literals;
using testing::HostKey;
using testing::InfoOf;
using testing::LocalHost;
using testing::LocalHostOptions;
using testing::LogLines;
using util::testing::EventRecorder;
using util::testing::Eventually;
using util::testing::TestDeadline;

// The last event of `kind` about `peer`, once one has been recorded
// (kWaitLimit at most); nullopt when none came.
std::optional<PeerEvent> WaitEvent(const EventRecorder<PeerEvent>& events, PeerEvent::Kind kind,
                                   const PeerId& peer) {
  std::optional<PeerEvent> found;
  events.WaitFor([&](const std::vector<PeerEvent>& all) {
    for (const auto& e : all) {
      if (e.kind == kind && e.peer == peer) found = e;
    }
    return found.has_value();
  });
  return found;
}

void Record(Host& h, EventRecorder<PeerEvent>& events) {
  h.SubscribePeerEvents([&events](const PeerEvent& e) { events.Push(e); });
}

void Echo(const util::Context&, StreamPtr s) {
  auto all = ReadToEnd(TestDeadline(), *s, 1 << 20);
  if (!all.ok()) return s->Reset();
  (void)s->Write(TestDeadline(), *all);
  s->Close();
}

util::Result<std::string> Roundtrip(Host& from, const PeerId& to, const std::string& proto,
                                    const std::string& msg) {
  auto d = TestDeadline();
  LS_TRY(auto s, from.NewStream(d, to, proto));
  LS_TRY_STATUS(s->Write(d, AsBytes(msg)));
  LS_TRY_STATUS(s->CloseWrite());
  LS_TRY(auto back, ReadToEnd(d, *s, 1 << 20));
  return std::string(AsString(back));
}

TEST(Host, StreamsIdentifyAndEvents) {
  // Before the hosts: their callbacks use these until the hosts close.
  EventRecorder<PeerEvent> ea, eb;
  auto a = LocalHost(1), b = LocalHost(2);
  a->SetStreamHandler("/echo/1.0.0", Echo);
  Record(*a, ea);
  Record(*b, eb);

  ASSERT_TRUE(b->Connect(TestDeadline(), InfoOf(*a)).ok());
  ASSERT_TRUE(b->Connect(TestDeadline(), InfoOf(*a)).ok());  // reuses the connection
  auto r = Roundtrip(*b, a->ID(), "/echo/1.0.0", "hello");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "hello");
  EXPECT_EQ(b->Peers().size(), 1u);
  EXPECT_EQ(b->ConnectednessTo(a->ID()), Connectedness::Connected);

  // Each side identified the other.
  ASSERT_TRUE(WaitEvent(eb, PeerEvent::Kind::Connected, a->ID()));
  auto idA = WaitEvent(eb, PeerEvent::Kind::Identified, a->ID());
  ASSERT_TRUE(idA);
  EXPECT_NE(std::find(idA->protocols.begin(), idA->protocols.end(), "/echo/1.0.0"),
            idA->protocols.end());
  auto idB = WaitEvent(ea, PeerEvent::Kind::Identified, b->ID());
  ASSERT_TRUE(idB);
  EXPECT_EQ(a->peerstore().AgentVersion(b->ID()), DefaultAgentVersion());
  EXPECT_EQ(a->peerstore().ProtocolVersion(b->ID()), "ipfs/0.1.0");
  EXPECT_EQ(a->peerstore().Addrs(b->ID()), b->Addrs());
  EXPECT_TRUE(a->peerstore().SupportsProtocol(b->ID(), kPingProtocol));
  ASSERT_TRUE(a->peerstore().PublicKey(b->ID()).has_value());

  // Ping in both directions over the one connection.
  ASSERT_TRUE(a->Ping(TestDeadline(), b->ID()).ok());
  ASSERT_TRUE(b->Ping(TestDeadline(), a->ID()).ok());
  EXPECT_EQ(a->Peers().size(), 1u);

  // Closing the peer is seen on both sides; a new stream redials.
  b->ClosePeer(a->ID());
  ASSERT_TRUE(WaitEvent(eb, PeerEvent::Kind::Disconnected, a->ID()));
  ASSERT_TRUE(WaitEvent(ea, PeerEvent::Kind::Disconnected, b->ID()));
  EXPECT_EQ(b->ConnectednessTo(a->ID()), Connectedness::NotConnected);
  r = Roundtrip(*b, a->ID(), "/echo/1.0.0", "again");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "again");
}

TEST(Host, TlsOnlyPeerIsReachedOverTls) {
  // a speaks only TLS: b proposes Noise first, hears "na", then takes TLS;
  // streams, identify and ping run over it, and a wrong peer is refused.
  HostOptions ao = LocalHostOptions(11);
  ao.security = {"/tls/1.0.0"};
  auto a = LocalHost(std::move(ao)), b = LocalHost(12);
  a->SetStreamHandler("/echo/1.0.0", Echo);
  std::string big(700 * 1024, 'x');
  ASSERT_TRUE(b->Connect(TestDeadline(), InfoOf(*a)).ok());
  auto r = Roundtrip(*b, a->ID(), "/echo/1.0.0", big);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, big);
  ASSERT_TRUE(b->Ping(TestDeadline(), a->ID()).ok());
  ASSERT_TRUE(Eventually([&] { return a->peerstore().SupportsProtocol(b->ID(), kPingProtocol); }));

  auto c = LocalHost(13);
  EXPECT_FALSE(c->Connect(TestDeadline(), AddrInfo{b->ID(), a->Addrs()}).ok());

  HostOptions bad = LocalHostOptions(14);
  bad.security = {"/secio/1.0.0"};
  auto made = Host::Create(std::move(bad));
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().Message().find("unknown security protocol"), std::string::npos);
}

TEST(Host, ProtocolSelectionAndErrors) {
  auto a = LocalHost(3), b = LocalHost(4);
  a->SetStreamHandler("/v2", Echo);
  ASSERT_TRUE(b->Connect(TestDeadline(), InfoOf(*a)).ok());

  auto none = b->NewStream(TestDeadline(), a->ID(), "/nope/1.0.0");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrProtocolNotSupported)) << none.error().Message();

  auto second = b->NewStream(TestDeadline(), a->ID(), std::vector<std::string>{"/v3", "/v2"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->Protocol(), "/v2");
  (*second)->Close();

  a->RemoveStreamHandler("/v2");
  EXPECT_FALSE(b->NewStream(TestDeadline(), a->ID(), "/v2").ok());

  // A peer without known addresses cannot be reached.
  auto c = LocalHost(5);
  auto unknown = b->NewStream(TestDeadline(), c->ID(), "/v2");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(ErrNoAddresses));
  // Nor can a peer at another peer's address (the handshake checks the ID).
  auto wrong = b->Connect(TestDeadline(), AddrInfo{c->ID(), a->Addrs()});
  EXPECT_FALSE(wrong.ok());
}

TEST(Host, StreamsFromAPeerBeyondThePoolAreReset) {
  LogLines logA;
  HostOptions o = LocalHostOptions(6, logA.Sink());
  o.handlerThreads = 1;
  o.handlerQueue = 0;
  auto a = LocalHost(std::move(o));
  std::mutex mu;
  std::condition_variable_any cv;
  bool release = false;
  a->SetStreamHandler("/block", [&](const util::Context& ctx, StreamPtr s) {
    std::unique_lock l(mu);
    ctx.Wait(cv, l, [&] { return release; });
    s->Close();
  });
  auto b = LocalHost(7);
  ASSERT_TRUE(b->Connect(TestDeadline(), InfoOf(*a)).ok());
  // Identify (a asking b, and a answering b) runs on a's single handler
  // thread too; while it does, a /block stream is reset like any other. The
  // first stream that gets through holds the thread until released.
  StreamPtr first;
  ASSERT_TRUE(Eventually([&] {
    auto s = b->NewStream(TestDeadline(), a->ID(), "/block");
    if (s.ok()) first = *s;
    return s.ok();
  })) << ::testing::PrintToString(logA.lines);
  const std::string refused = "p2p: no free handler for a stream from " + b->ID().ToString();
  size_t refusedBefore = logA.Count(refused + ", resetting it");
  auto second = b->NewStream(TestDeadline(), a->ID(), "/block");
  ASSERT_FALSE(second.ok());
  // Reset at once, not left waiting for a thread until the deadline.
  EXPECT_TRUE(util::Is(second.error(), ErrStreamReset)) << second.error().Message();
  EXPECT_TRUE(logA.WaitFor([&](const LogLines::Lines& lines) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), refused + ", resetting it")) >
           refusedBefore;
  }));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
}

// Named flags one thread raises and another waits for (kWaitLimit at most).
struct Signals : EventRecorder<std::string> {
  void Raise(const std::string& name) { Push(name); }
  bool WaitFor(const std::string& name, int n = 1) {
    return EventRecorder::WaitFor(
        [&](const std::vector<std::string>& v) { return CountIn(v, name) >= n; });
  }
  int Count(const std::string& name) const {
    return Read([&](const std::vector<std::string>& v) { return CountIn(v, name); });
  }
  static int CountIn(const std::vector<std::string>& v, const std::string& name) {
    return static_cast<int>(std::count(v.begin(), v.end(), name));
  }
};

// Many handlers at once each get a thread (a ping still gets through beside
// them), and the context every handler gets ends when the host closes: Close
// returns only after the handlers blocked on it have returned.
TEST(HostClose, HandlerContextsEndAndCloseWaitsForThem) {
  constexpr int kStreams = 64;
  LogLines logA;
  HostOptions o = LocalHostOptions(20, logA.Sink());
  o.limits.maxHandlersPerPeer = 2 * kStreams;  // all from one peer, within its budget
  auto a = LocalHost(std::move(o)), b = LocalHost(21);
  Signals sig;
  std::atomic<int> sawEnd{0};
  a->SetStreamHandler("/hold", [&](const util::Context& ctx, StreamPtr s) {
    sig.Raise("started");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    if (!ctx.Wait(cv, lk, [] { return false; }) && ctx.Done()) ++sawEnd;
    s->Reset();
    sig.Raise("returned");
  });
  ASSERT_TRUE(b->Connect(TestDeadline(), InfoOf(*a)).ok());
  std::vector<StreamPtr> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto s = b->NewStream(TestDeadline(), a->ID(), "/hold");
    ASSERT_TRUE(s.ok()) << i << ": " << s.error().Message();
    streams.push_back(*s);
  }
  ASSERT_TRUE(sig.WaitFor("started", kStreams));
  ASSERT_TRUE(b->Ping(TestDeadline(), a->ID()).ok());

  a->Close();
  EXPECT_EQ(sig.Count("returned"), kStreams);  // no waiting: Close waited
  EXPECT_EQ(sawEnd.load(), kStreams);
  EXPECT_EQ(logA.CountPrefix("p2p: close: stream handlers still running"), 0u);
  auto after = a->NewStream(TestDeadline(), b->ID(), "/hold");
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(ErrHostClosed)) << after.error().Message();
}

// Close from a peer-event callback and from a stream handler returns there,
// and the owner may destroy the host while that callback or handler is still
// running: the host's memory outlives them.
TEST(HostClose, FromAnEventCallbackAndFromAHandler) {
  enum class From { EventCallback, StreamHandler };
  for (From from : {From::EventCallback, From::StreamHandler}) {
    SCOPED_TRACE(from == From::EventCallback ? "event callback" : "stream handler");
    auto a = LocalHost(22), b = LocalHost(23);
    Host* raw = a.get();
    Signals sig;
    auto closeHere = [&] {
      raw->Close();
      sig.Raise("closed");
      sig.WaitFor("destroyed");  // the owner drops the host meanwhile
    };
    if (from == From::EventCallback) {
      a->SubscribePeerEvents([&](const PeerEvent& ev) {
        if (ev.kind != PeerEvent::Kind::Connected) return;
        closeHere();
        sig.Raise("done");
      });
    } else {
      a->SetStreamHandler("/close", [&](const util::Context& ctx, StreamPtr s) {
        // Only once b has its stream: b's NewStream reads a's protocol
        // confirmation, which a closing connection may never deliver (a
        // socket closed with unread input is reset, and what it had not sent
        // yet is dropped).
        uint8_t go[2];
        if (!ReadFull(ctx, *s, go).ok()) return;
        closeHere();
        EXPECT_TRUE(ctx.Done());
        EXPECT_FALSE(s->Write(TestDeadline(), AsBytes("late")).ok());  // its connection is closed
        sig.Raise("done");
      });
    }
    // With the event callback, a may close before b's side of the upgrade is
    // through, so b's Connect may fail.
    auto connected = b->Connect(TestDeadline(), InfoOf(*a));
    if (from == From::StreamHandler) {
      ASSERT_TRUE(connected.ok()) << connected.error().Message();
      auto s = b->NewStream(TestDeadline(), a->ID(), "/close");
      ASSERT_TRUE(s.ok()) << s.error().Message();
      ASSERT_TRUE((*s)->Write(TestDeadline(), AsBytes("go")).ok());
    }
    ASSERT_TRUE(sig.WaitFor("closed"));
    EXPECT_TRUE(util::Is(a->Connect(TestDeadline(), InfoOf(*b)).error(), ErrHostClosed));
    a.reset();
    sig.Raise("destroyed");
    ASSERT_TRUE(sig.WaitFor("done"));
  }
}

// A handler that ignores its context cannot hold Close beyond closeWait; it
// runs on after the host is gone and may still use its stream.
TEST(HostClose, NeverReturningHandlerDoesNotHoldClose) {
  LogLines logA;
  HostOptions o = LocalHostOptions(24, logA.Sink());
  o.closeWait = 100ms;
  auto a = LocalHost(std::move(o));
  auto b = LocalHost(25);
  Signals sig;
  a->SetStreamHandler("/stuck", [&](const util::Context&, StreamPtr s) {
    sig.Raise("started");
    sig.WaitFor("release");
    (void)s->Write(TestDeadline(), AsBytes("late"));
    s->Close();
    sig.Raise("returned");
  });
  ASSERT_TRUE(b->Connect(TestDeadline(), InfoOf(*a)).ok());
  auto s = b->NewStream(TestDeadline(), a->ID(), "/stuck");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE(sig.WaitFor("started"));

  auto closing = std::async(std::launch::async, [&] { a->Close(); });
  bool closed = closing.wait_for(util::testing::kWaitLimit) == std::future_status::ready;
  EXPECT_TRUE(closed) << "Close waited for a handler that never returns";
  if (closed) {
    EXPECT_EQ(sig.Count("returned"), 0);
    EXPECT_EQ(logA.CountPrefix("p2p: close: stream handlers still running after 100ms"), 1u);
    a.reset();
  }
  sig.Raise("release");
  closing.get();
  ASSERT_TRUE(sig.WaitFor("returned"));
}

// A handler that throws has its stream reset (the peer does not mistake the
// partial answer for a whole one), and the host keeps serving.
TEST(Host, ThrowingHandlerResetsItsStream) {
  LogLines logA;
  auto a = LocalHost(26, logA.Sink()), b = LocalHost(27);
  a->SetStreamHandler("/throw", [](const util::Context& ctx, StreamPtr s) {
    uint8_t req[2];
    if (!ReadFull(ctx, *s, req).ok()) return;  // b has its stream by then
    (void)s->Write(ctx, AsBytes("partial"));
    throw std::runtime_error("handler bug");
  });
  a->SetStreamHandler("/echo/1.0.0", Echo);
  ASSERT_TRUE(b->Connect(TestDeadline(), InfoOf(*a)).ok());
  auto s = b->NewStream(TestDeadline(), a->ID(), "/throw");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE((*s)->Write(TestDeadline(), AsBytes("go")).ok());
  auto got = ReadToEnd(TestDeadline(), **s, 1 << 20);
  EXPECT_FALSE(got.ok()) << (got.ok() ? std::string(AsString(*got)) : "");
  EXPECT_TRUE(logA.WaitPrefix("p2p: handler task threw: handler bug"));
  auto r = Roundtrip(*b, a->ID(), "/echo/1.0.0", "still here");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "still here");
}

class NewHostTest : public ::testing::Test {
 protected:
  // Port lock files go to the temporary directory: a fresh one per test.
  void SetUp() override {
    const char* old = getenv("TMPDIR");
    old_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_)
      setenv("TMPDIR", old_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  // The first of ten consecutive ports that are free now. The run is taken
  // below the kernel's ephemeral range (32768 and up), where the outgoing
  // connections of tests running beside this one never land.
  static int FreePort() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
      int base = 20000 + static_cast<int>(rng() % 12000);
      bool allFree = true;
      for (int i = 0; i < 10 && allFree; ++i) allFree = PortIsFree(base + i);
      if (allFree) return base;
    }
    ADD_FAILURE() << "no run of ten free ports";
    return 20000;
  }
  static bool PortIsFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }
  util::testing::TempDir dir_{"newhost-"};
  std::optional<std::string> old_;
};

TEST_F(NewHostTest, ClaimsPortsThroughLockFiles) {
  int p = FreePort();
  LogLines lines;
  util::Log log = lines.Sink();
  {
    std::ofstream(PortLockPath(dir_.path(), p)) << "not a pid";  // blocks p for good
  }
  auto h1 = Host::NewHost(HostKey(8), p, {}, log);
  ASSERT_TRUE(h1.ok()) << h1.error().Message();
  EXPECT_EQ((*h1)->Port(), p + 1);
  EXPECT_EQ(lines.All(), std::vector<std::string>{fmt::format(
                             "p2p port {} was already in use, using {} instead", p, p + 1)});
  bool hasLoopback = false;
  for (const auto& a : (*h1)->Addrs())
    hasLoopback |= a.ToString() == fmt::format("/ip4/127.0.0.1/tcp/{}", p + 1);
  EXPECT_TRUE(hasLoopback);
  // While h1 lives, a second host takes the next port.
  auto h2 = Host::NewHost(HostKey(9), p, {}, log);
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ((*h2)->Port(), p + 2);
  (*h2)->Close();
  // The lock file outlives Close, but this process takes the port back: a
  // box stopped and started again many times keeps its port.
  (*h1)->Close();
  for (int round = 0; round < 2 * kPortClaimAttempts; ++round) {
    auto again = Host::NewHost(HostKey(8), p, {}, log);
    ASSERT_TRUE(again.ok()) << round << ": " << again.error().Message();
    EXPECT_EQ((*again)->Port(), p + 1);
    (*again)->Close();
  }
  std::ifstream lock(PortLockPath(dir_.path(), p + 1));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lock), {}), std::to_string(::getpid()));

  // A port held by another program: the claim succeeds, listening fails.
  int q = p + 5;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(q));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::listen(fd, 1);
  auto h3 = Host::NewHost(HostKey(8), q, {}, log);
  ::close(fd);
  ASSERT_FALSE(h3.ok());
  EXPECT_EQ(h3.error().Message().rfind("create libp2p host: ", 0), 0u) << h3.error().Message();
}

}  // namespace
}  // namespace lodestash::p2p
