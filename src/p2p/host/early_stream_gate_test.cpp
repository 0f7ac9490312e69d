/*
 * Checks the gate on one thread by calling Enter with an ended context, so a refusal shows as
 * false instead of a hang.
 */
#include "p2p/host/early_stream_gate.h"

#include <gtest/gtest.h>

namespace lodestash::p2p {
namespace {

// A context that has already ended: Enter must answer at once, never wait.
util::Context Ended() {
  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  cancel();
  return ctx;
}

TEST(EarlyStreamGate, LimitsStreamsUntilTheRemoteIsReady) {
  struct Case {
    const char* name;
    void (*afterFilling)(EarlyStreamGate&);
    bool oneMoreEnters;
  };
  // After eight entries, Leave(false) lowers the count to seven, so one more fits; the last two
  // rows lift the limit itself.
  const Case cases[] = {
      {"full and not ready", [](EarlyStreamGate&) {}, false},
      {"one stream failed to agree", [](EarlyStreamGate& g) { g.Leave(false); }, true},
      {"one stream agreed", [](EarlyStreamGate& g) { g.Leave(true); }, true},
      {"the remote opened a stream", [](EarlyStreamGate& g) { g.MarkReady(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EarlyStreamGate gate;
    for (int i = 0; i < EarlyStreamGate::kMaxEarlyStreams; ++i) ASSERT_TRUE(gate.Enter(Ended()));
    c.afterFilling(gate);
    EXPECT_EQ(gate.Enter(Ended()), c.oneMoreEnters);
  }
}

TEST(EarlyStreamGate, NoLimitOnceReady) {
  EarlyStreamGate gate;
  ASSERT_TRUE(gate.Enter(Ended()));
  gate.Leave(true);
  // Nothing leaves in this loop, so 32 places are held at once, four times the early limit.
  for (int i = 0; i < 4 * EarlyStreamGate::kMaxEarlyStreams; ++i) EXPECT_TRUE(gate.Enter(Ended()));
}

}  // namespace
}  // namespace lodestash::p2p
