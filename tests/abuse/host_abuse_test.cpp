// Attacks on the host's connections and streams by one or a few peers: each
// runs in a bounded loop, then the test checks the bound and that an honest
// peer is served (ping, identify, a DHT lookup) while the attacker stays.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "abuse_util.h"
#include "util/testing/event_recorder.h"

namespace lodestash::p2p::abuse {
namespace {

using namespace std::chrono_literals;
using yamux::FrameType;
using yamux::kFlagSyn;

// Streams a peer opens and then leaves silent, or leaves in the middle of
// negotiation or of a request, hold no handler thread: the honest peer is
// served at once and the host starts only a few threads.
TEST(HostAbuse, SilentAndStalledStreamsHoldNoThreads) {
  constexpr uint32_t kStreams = 1000;
  const struct {
    const char* name;
    Bytes (*open)(uint32_t id);
  } attacks[] = {
      {"bare opens",
       [](uint32_t id) {
         return RawPeer::Frame({FrameType::WindowUpdate, kFlagSyn, id, 0});
       }},
      {"half a negotiation",
       [](uint32_t id) { return RawPeer::OpenWith(id, RawPeer::Proposal(kPingProtocol, 12)); }},
      {"negotiated ping, then silence",
       [](uint32_t id) { return RawPeer::OpenWith(id, RawPeer::Proposal(kPingProtocol)); }},
      {"negotiated dht, then silence",
       [](uint32_t id) { return RawPeer::OpenWith(id, RawPeer::Proposal(kDhtProtocol)); }},
      {"half a ping",
       [](uint32_t id) {
         Bytes b = RawPeer::Proposal(kPingProtocol);
         b.resize(b.size() + 16, 7);  // a ping is 32 bytes
         return RawPeer::OpenWith(id, b);
       }},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    // Half-negotiated streams would hold a thread each for the whole
    // negotiation deadline, longer than the check below waits.
    Victim a(1, [](HostOptions& o) { o.limits.negotiationTimeout = 60s; });
    Honest b(2, *a.host);
    ASSERT_TRUE(b.Served(a.host->ID()).ok());
    long threadsBefore = ThreadsNow();

    auto raw = RawPeer::Dial(*a.host, 90);
    Bytes frames;
    for (uint32_t i = 0; i < kStreams; ++i) {
      Bytes f = attack.open(1 + 2 * i);
      frames.insert(frames.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(raw->SendBytes(frames).ok());
    ASSERT_TRUE(raw->Sync().ok());  // every stream has reached the host

    // The attacker's streams may hold threads only as far as its peer
    // budget allows (32, and a few for its connection), never the whole
    // pool (128). The burst of short negotiation steps starts spare pool
    // threads too; they end 2 s after their last task, while a held thread
    // stays at least 10 s (a half-read ping; 60 s in negotiation here), so
    // the count settles within the budget long before anything held would
    // be let go.
    long settled = 0;
    EXPECT_TRUE(Eventually(
        [&] {
          settled = ThreadsNow() - threadsBefore;
          return settled <= 48;
        },
        8s))
        << settled << " threads more than the " << threadsBefore << " before";
    auto served = b.Served(a.host->ID());
    ASSERT_TRUE(served.ok()) << served.error().Message();
    EXPECT_TRUE(a.host->ConnectednessTo(raw->ID()) == Connectedness::Connected);
  }
}

// A peer that stops reading and floods pings is dropped once the answers it
// does not take pile up; the host's memory stays flat meanwhile.
TEST(HostAbuse, PingFloodFromAPeerThatDoesNotRead) {
  Victim a(3);
  Honest b(4, *a.host);
  long before = ResidentMiB();
  auto raw = RawPeer::Dial(*a.host, 91);
  ASSERT_TRUE(raw->Sync().ok());  // the host has the connection
  Bytes burst;
  for (uint32_t i = 0; i < 10000; ++i) {
    Bytes f = RawPeer::Frame({FrameType::Ping, kFlagSyn, 0, i});
    burst.insert(burst.end(), f.begin(), f.end());
  }
  // Pings until the host drops the peer: at most 5,000,000 (60 MB).
  bool dropped = false;
  for (int round = 0; round < 500 && !dropped; ++round) {
    dropped = !raw->SendBytes(burst).ok() ||
              a.host->ConnectednessTo(raw->ID()) == Connectedness::NotConnected;
    if (!dropped && round >= 100) {
      // Buffers are full by now: keep it going at a pace until the
      // host's next tick finds the answers stuck.
      dropped = Eventually(
          [&] { return a.host->ConnectednessTo(raw->ID()) == Connectedness::NotConnected; }, 100ms);
    }
  }
  EXPECT_TRUE(dropped) << ::testing::PrintToString(a.log.lines);
  EXPECT_TRUE(a.log.WaitPrefix("yamux: peer does not read: "))
      << ::testing::PrintToString(a.log.lines);
  EXPECT_LT(ResidentMiB() - before, 64);
  auto served = b.Served(a.host->ID());
  EXPECT_TRUE(served.ok()) << served.error().Message();
}

// Holds handlers until the test lets them go (or the host closes).
struct Release {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void Wait(const util::Context& ctx) {
    std::unique_lock lock(mu);
    ctx.Wait(cv, lock, [&] { return open; });
  }
};

// One-byte data frames on streams whose handler has not read them are held
// as about a byte each, and the connection's cap applies to that count: the
// streams past it are reset, the rest of the host goes on.
TEST(HostAbuse, TinyFramesAreCountedAsTheMemoryTheyHold) {
  constexpr size_t kCap = 1 << 20;
  Victim a(5, [](HostOptions& o) { o.limits.maxBufferedPerConn = kCap; });
  Release release;
  util::testing::EventRecorder<int> started;
  // Takes its stream and then waits without reading, as a busy handler does.
  a.host->SetStreamHandler("/slow", [&](const util::Context& ctx, StreamPtr s) {
    started.Push(1);
    release.Wait(ctx);
    s->Reset();
  });
  Honest b(6, *a.host);
  long before = ResidentMiB();
  auto raw = RawPeer::Dial(*a.host, 92);
  constexpr uint32_t kStreams = 16;
  for (uint32_t i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(raw->SendBytes(RawPeer::OpenWith(1 + 2 * i, RawPeer::Proposal("/slow"))).ok());
  }
  ASSERT_TRUE(started.WaitFor([&](const auto& v) { return v.size() == kStreams; }));
  // 2 MiB in one-byte frames: 128 KiB per stream, twice the connection's cap.
  constexpr uint32_t kPerStream = 128 * 1024;
  Bytes frames;
  for (uint32_t n = 0; n < kPerStream; ++n) {
    for (uint32_t i = 0; i < kStreams; ++i) {
      Bytes f = RawPeer::Frame({FrameType::Data, 0, 1 + 2 * i, 1}, Bytes{uint8_t(n)});
      frames.insert(frames.end(), f.begin(), f.end());
    }
    if (frames.size() >= (1 << 20) || n + 1 == kPerStream) {
      ASSERT_TRUE(raw->SendBytes(frames).ok());
      frames.clear();
    }
  }
  ASSERT_TRUE(raw->Sync().ok());
  // Half the streams could not fit: reset, with a log line (rate-limited).
  EXPECT_TRUE(a.log.WaitPrefix("yamux: resetting stream "));
  // Uncounted, the 1 MiB kept would cost ~56 MiB (a vector and a deque slot
  // per byte).
  EXPECT_LT(ResidentMiB() - before, 24);
  auto served = b.Served(a.host->ID());
  EXPECT_TRUE(served.ok()) << served.error().Message();
  release.Open();
}

// Connections that never say a word cannot hold up accepting: the ones past
// the per-address bound are closed at once, the others at the handshake
// deadline, and an honest peer from another address connects meanwhile.
TEST(HostAbuse, SilentConnectionsDoNotHoldUpAccepting) {
  Victim a(7, [](HostOptions& o) { o.limits.upgradeTimeout = 2s; });
  long threadsBefore = ThreadsNow();
  std::vector<std::unique_ptr<TcpConn>> silent;
  for (int i = 0; i < 256; ++i) {
    auto c = testing::DialFrom(a.host->Addrs().front(), "127.0.0.2");
    ASSERT_TRUE(c.ok()) << c.error().Message();
    silent.push_back(std::move(*c));
  }
  EXPECT_TRUE(a.log.WaitPrefix("p2p: refusing a connection from /ip4/127.0.0.2/"));
  Honest b(8, *a.host);
  auto served = b.Served(a.host->ID());
  ASSERT_TRUE(served.ok()) << served.error().Message();
  // One upgrade thread per connection in its handshake, at most the
  // per-address bound.
  EXPECT_LE(ThreadsNow() - threadsBefore, 16 + 24);
  // Every silent connection ends: refused at once, or at the deadline.
  for (auto& c : silent) {
    uint8_t byte;
    auto r = c->Read(TestDeadline(), std::span<uint8_t>(&byte, 1));
    EXPECT_FALSE(r.ok());
  }
}

// Beyond the high-water mark idle connections are trimmed, least useful
// first; a peer the host serves right now keeps its connection, and at the
// cap a newcomer takes an idle connection's place.
TEST(HostAbuse, ConnectionManagerKeepsConnectionsBetweenItsMarks) {
  Victim a(9, [](HostOptions& o) {
    o.limits.connLowWater = 10;
    o.limits.connHighWater = 20;
    o.limits.maxConnections = 30;
    o.limits.connGracePeriod = 0s;
  });
  Release release;
  util::testing::EventRecorder<int> holding;
  a.host->SetStreamHandler("/hold", [&](const util::Context& ctx, StreamPtr s) {
    holding.Push(1);
    release.Wait(ctx);
    s->Close();
  });
  Honest b(10, *a.host);
  // b is in use: a handler is serving it.
  auto held = b.host->NewStream(TestDeadline(), a.host->ID(), "/hold");
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(holding.WaitFor([](const auto& v) { return !v.empty(); }));
  long threadsBefore = ThreadsNow();

  std::vector<std::unique_ptr<RawPeer>> crowd;
  for (int i = 0; i < 100; ++i) {
    crowd.push_back(RawPeer::Dial(*a.host, static_cast<uint8_t>(100 + i), "127.0.0.3"));
    EXPECT_LE(a.host->Peers().size(), 30u);
  }
  ASSERT_TRUE(Eventually([&] { return a.host->Peers().size() <= 20; })) << a.host->Peers().size();
  EXPECT_EQ(b.host->ConnectednessTo(a.host->ID()), Connectedness::Connected);
  // Two threads per connection at most (reader and writer), for at most 30.
  EXPECT_LE(ThreadsNow() - threadsBefore, 2 * 30);
  auto served = b.Served(a.host->ID());
  EXPECT_TRUE(served.ok()) << served.error().Message();
  release.Open();
}

// Thousands of refused stream opens leave a bounded number of log lines,
// which say how many were held back.
TEST(HostAbuse, RefusedStreamsLogFewLines) {
  Victim a(11, [](HostOptions& o) { o.limits.logInterval = 100ms; });
  Honest b(12, *a.host);
  auto raw = RawPeer::Dial(*a.host, 93);
  auto refusals = [](const LogLines::Lines& lines) {
    size_t n = 0;
    for (const auto& l : lines) {
      if (l.starts_with("yamux: refusing stream") || l.find("streams negotiating") != l.npos) ++n;
    }
    return n;
  };
  auto t0 = util::Clock::now();
  ASSERT_TRUE(raw->SendBytes(RawPeer::Opens(1, 8000)).ok());
  ASSERT_TRUE(raw->Sync().ok());
  // A refused open now and then, until a line reports what was held back.
  uint32_t next = 1 + 2 * 8000;
  bool reported = false;
  for (int i = 0; i < 100 && !reported; ++i, next += 2) {
    ASSERT_TRUE(raw->SendBytes(RawPeer::Opens(next, 1)).ok());
    ASSERT_TRUE(raw->Sync().ok());
    reported = a.log.WaitFor(
        [](const LogLines::Lines& lines) {
          for (const auto& l : lines) {
            if (l.find("similar lines suppressed)") != std::string::npos) return true;
          }
          return false;
        },
        20ms);
  }
  EXPECT_TRUE(reported) << ::testing::PrintToString(a.log.lines);
  double secs = std::chrono::duration<double>(util::Clock::now() - t0).count();
  // Each kind of refusal passes 10 lines, then one per 100 ms.
  size_t allowed = 2 * (10 + static_cast<size_t>(secs * 10) + 1);
  size_t logged = a.log.WaitFor([&](const LogLines::Lines& l) { return refusals(l) > 0; })
                      ? refusals(a.log.All())
                      : 0;
  EXPECT_GT(logged, 0u);
  EXPECT_LE(logged, allowed) << ::testing::PrintToString(a.log.lines);
  auto served = b.Served(a.host->ID());
  EXPECT_TRUE(served.ok()) << served.error().Message();
}

// A handler writing to a peer that takes nothing gives up at the write
// deadline rather than holding its thread, and a connection whose writes are
// stuck is closed.
TEST(HostAbuse, WritesToAPeerThatDoesNotReadHaveADeadline) {
  Victim a(13, [](HostOptions& o) {
    o.limits.streamWriteTimeout = 1s;
    o.limits.connWriteTimeout = 2s;
  });
  util::testing::EventRecorder<util::Status> writes;
  a.host->SetStreamHandler("/bulk", [&](const util::Context& ctx, StreamPtr s) {
    Bytes big(8 << 20, 1);
    writes.Push(s->Write(ctx, big));
    s->Reset();
  });
  Honest b(14, *a.host);
  auto raw = RawPeer::Dial(*a.host, 94);
  // Stream 1 never grants window; stream 3 would, but the peer reads nothing
  // from its socket.
  ASSERT_TRUE(raw->SendBytes(RawPeer::OpenWith(1, RawPeer::Proposal("/bulk"))).ok());
  ASSERT_TRUE(writes.WaitFor([](const auto& v) { return v.size() == 1; }));
  EXPECT_TRUE(writes.All()[0].error().Is(util::ErrDeadlineExceeded))
      << writes.All()[0].error().Message();

  Bytes open = RawPeer::OpenWith(3, RawPeer::Proposal("/bulk"));
  Bytes grant = RawPeer::Frame({FrameType::WindowUpdate, 0, 3, 16 << 20});
  open.insert(open.end(), grant.begin(), grant.end());
  ASSERT_TRUE(raw->SendBytes(open).ok());
  ASSERT_TRUE(writes.WaitFor([](const auto& v) { return v.size() == 2; }));
  EXPECT_FALSE(writes.All()[1].ok());
  EXPECT_TRUE(Eventually(
      [&] { return a.host->ConnectednessTo(raw->ID()) == Connectedness::NotConnected; }));
  auto served = b.Served(a.host->ID());
  EXPECT_TRUE(served.ok()) << served.error().Message();
}

}  // namespace
}  // namespace lodestash::p2p::abuse
