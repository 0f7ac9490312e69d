// The admission check before an upload against a real center and real
// providers: each of the three refusals with its exact text and fields, and
// nothing stored, billed or recorded after one.
#include <gtest/gtest.h>

#include <limits>

#include "client_net_fixture.h"

namespace lodestash::client::testing {
namespace {

// The lambdas reach net_ through the fixture when they run, not when the table is built, so each
// arrange acts on the net that startNet has just made for its case. It must therefore run after
// startNet and before the upload.
TEST_F(ClientNetTest, EachRefusalCarriesItsFieldsAndStoresNothing) {
  struct Case {
    const char* name;
    int replicas;
    std::function<void()> arrange;
    int64_t size;
    std::string wantText;
    std::function<void(const util::Error&)> checkFields;
  };
  const Case cases[] = {
      {"balance", 2,
       [&] {
         auto acct = net_->center->ledger().GetAccount(net_->ClientPubHex());
         // A failed ASSERT leaves only this lambda, not the test; the case would go on to the
         // upload with the balance untouched.
         ASSERT_TRUE(acct.ok());
         // Taking away exactly what is spendable leaves 0, the figure the expected text names.
         ASSERT_TRUE(
             net_->center->ledger().AdjustBalance(net_->ClientPubHex(), -acct->spendable).ok());
       },
       1000, "insufficient balance: 0 spendable",
       [](const util::Error& e) {
         auto* b = e.As<InsufficientBalanceError>();
         ASSERT_NE(b, nullptr);
         EXPECT_EQ(b->Spendable, 0);
         EXPECT_EQ(e.As<CapacityError>(), nullptr);
       }},
      {"candidates", 3, [] {}, 1000,
       "insufficient network capacity: official 1/1, p2p 2/3 available",
       [](const util::Error& e) {
         auto* c = e.As<CapacityError>();
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->OfficialAvailable, 1);
         EXPECT_EQ(c->OfficialTarget, 1);
         EXPECT_EQ(c->P2PAvailable, 2);
         EXPECT_EQ(c->P2PTarget, 3);
       }},
      {"aggregate", 2,
       [&] {
         // Two peers with 3 MiB each offer 6291456 bytes, while two replicas of a 5 MiB file need
         // 10485760. The official node keeps its unlimited space, reported as the largest int64_t,
         // so the peers alone cause the refusal.
         for (auto& p : net_->peers) p.store->SetCapacity(3 * kMiB);
       },
       5 * kMiB,
       "file too large for current aggregate network capacity: official has "
       "9223372036854775807/5242880 bytes needed, p2p has 6291456/10485760 bytes needed (file "
       "is 5242880 bytes)",
       [](const util::Error& e) {
         auto* a = e.As<AggregateCapacityError>();
         ASSERT_NE(a, nullptr);
         EXPECT_EQ(a->FileSize, 5 * int64_t{kMiB});
         EXPECT_EQ(a->OfficialFreeBytes, std::numeric_limits<int64_t>::max());
         EXPECT_EQ(a->OfficialNeededBytes, 5 * int64_t{kMiB});
         EXPECT_EQ(a->P2PFreeBytes, 6 * int64_t{kMiB});
         EXPECT_EQ(a->P2PNeededBytes, 10 * int64_t{kMiB});
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    startNet({});
    Tuning t;
    // The candidates case goes through every retry; with the usual 5-second pause its four waits
    // would take 20 seconds.
    t.candidateCheckRetryDelay = 1ms;
    newClient(tc.replicas, t);
    tc.arrange();
    auto st = upload("refused.bin", Pattern(static_cast<size_t>(tc.size), 9));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), tc.wantText);
    // The type survives wrapping by callers.
    tc.checkFields(util::Error::Wrap(st.error(), "upload"));

    EXPECT_FALSE(client_->manifests().Load("refused.bin").ok());
    for (ProviderBox* p : net_->Providers()) {
      auto blocks = p->store->List();
      ASSERT_TRUE(blocks.ok());
      EXPECT_TRUE(blocks->empty()) << p->ID();
    }
    auto l = net_->center->ledger().ListLeasesForRequester(net_->ClientPubHex());
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(l->empty());
    EXPECT_FALSE(client_->CurrentUploadProgress().second);
    // The log is not cleared between cases, so lines of earlier ones are still in it. The refusal
    // text at the end of the prefix ties the match to the current case.
    EXPECT_TRUE(log_.HasPrefix("DEBUG UploadFile: checkCapacity REFUSED name=\"refused.bin\": " +
                               tc.wantText));
  }
}

TEST_F(ClientNetTest, TooFewCandidatesAreAskedFiveTimes) {
  Tuning t;
  t.candidateCheckRetryDelay = 1ms;
  newClient(3, t);
  ASSERT_FALSE(upload("x", Pattern(10, 1)).ok());
  EXPECT_EQ(log_.CountPrefix("DEBUG checkCapacity: rel=\"x\" candidates official=1/1 p2p=2/3 "),
            5u);
  // Five attempts have four pauses between them: the fifth ends in the refusal and logs no retry.
  EXPECT_EQ(log_.CountPrefix("DEBUG checkCapacity: rel=\"x\" not enough candidates yet, retrying "
                             "in 1ms (peers may still be reconnecting)"),
            4u);
  EXPECT_TRUE(
      log_.Has("DEBUG checkCapacity: rel=\"x\" REFUSED \u2014 not enough candidate nodes after 5 "
               "attempt(s)"));
}

TEST_F(ClientNetTest, ContextEndingDuringTheRetryWaitEndsTheCheck) {
  newClient(3);  // the real 5-second pause between attempts
  // The deadline is far shorter than the pause, so it runs out during the first wait. The error
  // must then be the deadline's, not the capacity refusal that the missing third peer would bring
  // after the last attempt.
  Deadline d(300ms);
  MemorySource src(Bytes(10));
  auto st = client_->UploadFile(d, "x", src, 10);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(util::ErrDeadlineExceeded)) << st.error().Message();
}

TEST_F(ClientNetTest, ProviderWithUnlimitedSpacePassesTheAggregateCheck) {
  newClient(2);
  // The official node is unlimited; the peers' exact need passes, one byte
  // less refuses.
  for (auto& p : net_->peers) p.store->SetCapacity(2 * kMiB);
  Deadline d(60s);
  // Calling the check directly stores nothing, so the peers are still empty for the second call.
  // Here two peers with 2 MiB each give 4194304 bytes, exactly what two replicas of 2 MiB need.
  EXPECT_TRUE(client_->uploader().checkCapacity(d, 2 * kMiB, "fits"));
  // Each peer loses one byte, which leaves 4194302 of the 4194304 needed. There are still enough
  // candidates, so the refusal has to be the aggregate one.
  for (auto& p : net_->peers) p.store->SetCapacity(2 * kMiB - 1);
  auto st = client_->uploader().checkCapacity(d, 2 * kMiB, "short");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().As<AggregateCapacityError>(), nullptr) << st.error().Message();
}

}  // namespace
}  // namespace lodestash::client::testing
