// The bounds on what tickets hold, per account and in all.
#include <gtest/gtest.h>

#include "center/ledger_test_util.h"
#include "center/tickets.h"
#include "util/testing/temp_dir.h"

namespace lodestash::center {
namespace {

using testing::ExampleSettings;
using testing::MustOpen;
using util::testing::TempDir;

const Time kNow = Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1).time_since_epoch());

std::string key(int i) { return fmt::format("{:064x}", i); }

// An attachment of `n` stored bytes of base64 (n a multiple of 4).
Attachment blob(size_t n) { return Attachment{"a", "b", std::string(n, 'A')}; }

class TicketQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LedgerSettings s = ExampleSettings();
    s.openTicketsPerAccount = 2;
    s.ticketBytesPerAccount = 10000;
    s.ticketBytesInAll = 25000;
    ledger_ = MustOpen(dir_.path(), s);
    ASSERT_NE(ledger_, nullptr);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ledger_->RegisterAccount(key(i)).ok());
  }
  Result<Ticket> open(int who, size_t attachmentBytes = 0) {
    std::optional<Attachment> a;
    if (attachmentBytes) a = blob(attachmentBytes);
    return CreateTicket(*ledger_, key(who), "s", "b", a, kNow);
  }
  std::string refusal(const Result<Ticket>& t) { return t ? "accepted" : t.error().Message(); }

  TempDir dir_;
  std::unique_ptr<Ledger> ledger_;
};

TEST_F(TicketQuotaTest, OneAccountIsBoundedWhileOthersAreServed) {
  // Open tickets: two, then refused until one is closed.
  auto first = open(0);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(open(0).ok());
  EXPECT_EQ(refusal(open(0)), "account has reached its limit of 2 open tickets; close one first");
  ASSERT_TRUE(CloseTicket(*ledger_, first->id, key(0), kNow).ok());
  auto third = open(0, 4000);
  ASSERT_TRUE(third.ok());
  // Reopening the closed one by writing to it counts as opening.
  EXPECT_EQ(refusal(addMessage(*ledger_, first->id, "user", "hi", std::nullopt, key(0), kNow)),
            "account has reached its limit of 2 open tickets; close one first");

  // Stored bytes: the account's tickets hold at most 10000; a refused
  // message changes nothing.
  ASSERT_TRUE(addMessage(*ledger_, third->id, "user", "m", blob(4000), key(0), kNow).ok());
  EXPECT_EQ(refusal(addMessage(*ledger_, third->id, "user", "m", blob(4000), key(0), kNow)),
            "account's tickets would exceed 10000 bytes");
  auto kept = ListTicketsForAccount(*ledger_, key(0));
  ASSERT_TRUE(kept.ok());
  size_t messages = 0;
  for (const auto& t : *kept) messages += t.messages.size();
  EXPECT_EQ(messages, 4u);
  // The operator is never refused, and the account still gets a text reply in.
  ASSERT_TRUE(addMessage(*ledger_, third->id, "admin", "fix", blob(4000), "", kNow).ok());

  // Another account is served meanwhile.
  EXPECT_TRUE(open(1, 4000).ok());
}

TEST_F(TicketQuotaTest, AllTicketsTogetherAreBoundedAndCountersSurviveAndRebuild) {
  // Accounts 0..2 fill the 25000 bytes in all; account 3 is then refused.
  ASSERT_TRUE(open(0, 8000).ok());
  ASSERT_TRUE(open(1, 8000).ok());
  ASSERT_TRUE(open(2, 8000).ok());
  EXPECT_EQ(refusal(open(3, 4000)),
            "ticket storage of the center is full (25000 bytes); try again later");
  auto total = TicketBytesInAll(*ledger_);
  ASSERT_TRUE(total.ok());
  int64_t counted = *total;
  EXPECT_GT(counted, 24000);

  // A ledger from before the counters: they are rebuilt from the tickets on
  // the next ticket write, and bound it the same way.
  ASSERT_TRUE(ledger_
                  ->Update([](WriteTxn& tx) -> Status {
                    LS_TRY_STATUS(tx.Delete(Bucket::kSystem, "ticket_use_total"));
                    return tx.Delete(Bucket::kSystem, "ticket_use/" + key(0));
                  })
                  .ok());
  EXPECT_EQ(*TicketBytesInAll(*ledger_), -1);
  EXPECT_EQ(refusal(open(3, 4000)),
            "ticket storage of the center is full (25000 bytes); try again later");
  EXPECT_EQ(*TicketBytesInAll(*ledger_), counted);
  Status st = ledger_->View([&](ReadTxn& tx) -> Status {
    LS_TRY(TicketUse use, ReadTicketUse(tx, key(0)));
    EXPECT_EQ(use.open, 1);
    EXPECT_GT(use.bytes, 8000);
    return util::Ok();
  });
  EXPECT_TRUE(st.ok());
}

}  // namespace
}  // namespace lodestash::center
