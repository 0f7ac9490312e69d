// Memory for one message is given back after it: a burst of the largest
// requests over many handler threads leaves a few buffers behind, not one
// per thread that took part.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <malloc.h>

#include "abuse_util.h"
#include "protocol/framing.h"
#include "protocol/messages.h"

namespace lodestash::p2p::abuse {
namespace {

using namespace std::chrono_literals;

// Memory the allocator has handed out and not had back.
long InUseMiB() {
  auto mi = ::mallinfo2();
  return static_cast<long>((mi.uordblks + mi.hblkhd) >> 20);
}

TEST(MessageMemory, BurstOfLargestRequestsLeavesLittleBehind) {
  constexpr int kParallel = 48, kRounds = 3;
  Victim a(60, [](HostOptions& o) { o.limits.maxHandlersPerPeer = 2 * kParallel; });
  std::atomic<int> stored{0};
  a.host->SetStreamHandler(protocol::kProtocolStore, [&](const util::Context& ctx, StreamPtr s) {
    protocol::StoreRequest req;
    auto st = protocol::ReadRequest(ctx, *s, &req);
    if (st && req.Data.size() == protocol::kMaxBlockBytes) ++stored;
    (void)protocol::WriteResponse(ctx, *s, protocol::OKResponse{st.ok(), ""});
  });
  Honest b(61, *a.host);
  protocol::StoreRequest req{std::string(64, 'a'), Bytes(protocol::kMaxBlockBytes, 0x5a)};
  const std::string text = protocol::Encode(req);
  auto store = [&] {
    auto s = b.host->NewStream(TestDeadline(), a.host->ID(), protocol::kProtocolStore);
    if (!s) return false;
    if (!protocol::WriteRequestText(TestDeadline(), **s, text)) return false;
    protocol::OKResponse resp;
    return protocol::ReadResponse(TestDeadline(), **s, &resp).ok() && resp.OK;
  };
  ASSERT_TRUE(store());  // warm: the connection, a thread, a parser
  long before = ResidentMiB();
  long inUseBefore = InUseMiB();

  std::atomic<long> peak{before};
  std::atomic<bool> done{false};
  // Samples resident memory while the burst runs (a measurement, not a wait).
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), ResidentMiB());
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> senders;
    std::atomic<int> ok{0};
    for (int i = 0; i < kParallel; ++i) senders.emplace_back([&] { ok += store() ? 1 : 0; });
    for (auto& t : senders) t.join();
    EXPECT_EQ(ok.load(), kParallel);
  }
  done = true;
  sampler.join();
  EXPECT_EQ(stored.load(), 1 + kParallel * kRounds);

  // Each request in flight holds its message a few times over (the read
  // buffer, the parsed document, the decoded block), here on both ends.
  EXPECT_LT(peak.load() - before, kParallel * 16);

  // The burst's extra handler threads end soon after it, with whatever they
  // kept for a next message: what stays in use is what the few warm threads
  // and the shared buffers keep. Resident memory also keeps what the
  // allocator holds on to in its per-thread arenas (pages that still hold a
  // live chunk cannot be handed back), which bounds it, more loosely: on a
  // busy 2-core machine the burst spreads over more arenas, and 194 MiB
  // stayed once with 47 MiB in use. Threads that kept what a message took
  // would show in use, 48 times over.
  EXPECT_TRUE(Eventually([&] { return InUseMiB() - inUseBefore < 64; }))
      << InUseMiB() << " MiB in use, " << inUseBefore << " before";
  EXPECT_TRUE(Eventually([&] { return ResidentMiB() - before < 256; }))
      << ResidentMiB() << " MiB resident, " << before << " before";
  long after = ResidentMiB();
  RecordProperty("residentBeforeMiB", static_cast<int>(before));
  RecordProperty("residentPeakMiB", static_cast<int>(peak.load()));
  RecordProperty("residentAfterMiB", static_cast<int>(after));
  std::printf("resident MiB: before %ld, peak %ld, after %ld; in use MiB: before %ld, after %ld\n",
              before, peak.load(), after, inUseBefore, InUseMiB());
  auto served = b.Served(a.host->ID());
  EXPECT_TRUE(served.ok()) << served.error().Message();
}

}  // namespace
}  // namespace lodestash::p2p::abuse
