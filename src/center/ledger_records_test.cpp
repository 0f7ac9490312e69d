/*
 * Pins the exact text that the record encoders and the time and fee rate formatters produce, by
 * comparing it with literal strings, and checks that the decoders accept that text again. Times
 * are built from kT so the expected strings stay fixed. FormatLedgerTime writes in the process's
 * local zone, so a test that compares time text first sets the zone with ZoneGuard. The record
 * structs define no equality, so most round trips encode the decoded value again and compare the
 * two texts.
 */
#include "center/ledger_records.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace lodestash::center {
namespace {

using namespace std::chrono_literals;

// Midnight UTC on the first of a month, Unix time 1740787200: one second earlier already changes
// day and month.
const Time kT = Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1).time_since_epoch());

// Runs the body with TZ set to `tz`, restoring the previous zone after.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv below, which may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // The C library's zone data follows a changed TZ only once it is read again.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // An unset TZ means the system's default zone and an empty one means UTC, so the two are
      // restored differently.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(LedgerRecordsTest, TimesAreRFC3339NanoInTheLocalZone) {
  struct Case {
    const char* tz;
    Time t;
    const char* text;
  };
  // POSIX TZ offsets count westward, so "ABC-05:30" is +05:30 and "XYZ+3" is -03:00. In the
  // latter, kT - 1s is 23:59:59 UTC on February 28, hence 20:59:59 local. The zero time keeps its
  // "Z" text in any zone.
  const Case cases[] = {
      {"UTC0", kT, "2025-03-01T00:00:00Z"},
      {"UTC0", kT + 500ms, "2025-03-01T00:00:00.5Z"},
      {"UTC0", kT + 1ns, "2025-03-01T00:00:00.000000001Z"},
      {"ABC-05:30", kT + 120ms, "2025-03-01T05:30:00.12+05:30"},
      {"XYZ+3", kT - 1s, "2025-02-28T20:59:59-03:00"},
      {"ABC-05:30", kZeroTime, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatLedgerTime(c.t), c.text);
    auto back = ParseLedgerTime(c.text);
    // Stops here on a parse error, since *back below needs a value.
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  EXPECT_EQ(UnixSeconds(kZeroTime), -62135596800);
  EXPECT_EQ(UnixSeconds(kT + 1500ms), 1740787201);
  // Floor gives -1 here; plain integer division would truncate to 0.
  EXPECT_EQ(UnixSeconds(Time() - 1ns), -1);
  // Year 500 is well-formed but lies outside the nanosecond range, which starts in 1677; the
  // others lack a part, have month 13 or carry trailing text.
  for (const char* bad : {"", "2025-03-01", "2025-13-01T00:00:00Z", "0500-01-01T00:00:00Z",
                          "2025-03-01T00:00:00", "2025-03-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(ParseLedgerTime(bad).ok()) << bad;
  }
}

TEST(LedgerRecordsTest, FeeRateTextIsShortestWithoutExponent) {
  struct Case {
    double v;
    const char* text;
  };
  // 1e-7 and 1e21 are sizes at which shortest formatting usually switches to an exponent. The
  // comparison of the parsed value is exact, so 1.0 / 3 needs all 16 digits.
  for (Case c : {Case{0, "0"}, Case{2.5, "2.5"}, Case{100, "100"}, Case{12.75, "12.75"},
                 Case{0.1, "0.1"}, Case{1.0 / 3, "0.3333333333333333"}, Case{1e-7, "0.0000001"},
                 Case{1e21, "1000000000000000000000"}}) {
    EXPECT_EQ(FormatFeeRate(c.v), c.text);
    EXPECT_EQ(*ParseFeeRate(c.text), c.v);
  }
  EXPECT_FALSE(ParseFeeRate("").ok());
  EXPECT_FALSE(ParseFeeRate("2.5%").ok());
}

TEST(LedgerRecordsTest, RecordsEncodeInTheirKeyOrder) {
  ZoneGuard zone("UTC0");
  Account a{5, {{"L1", 3, kT + 500ms}}, -2};
  EXPECT_EQ(EncodeAccount(a),
            R"({"spendable":5,"pending":[{"lease_id":"L1","amount":3,"matures_at":"2025-03-01T00:00:00.5Z"}],"rank":-2})");
  EXPECT_EQ(EncodeAccount(Account{7, {}, 0}), R"({"spendable":7,"rank":0})");

  // Initialised by position, so the values must follow the member order in the header. Unlike a
  // request's decided_at, a zero last_settled_at is written out.
  Lease l{"L3", "req", "prov", "12D3<&>", "h", 1, 144, 2, 2, 0, kZeroTime, 72, "pending", kT};
  EXPECT_EQ(EncodeLease(l),
            R"({"id":"L3","requester_pubkey":"req","provider_pubkey":"prov","provider_peer_id":"12D3\u003c\u0026\u003e","hash":"h","blocks":1,"deposit_remaining":144,"reserve_contribution":2,"first_period_payment":2,"first_period_remaining":0,"last_settled_at":"0001-01-01T00:00:00Z","grace_time":72,"status":"pending","opened_at":"2025-03-01T00:00:00Z"})");

  TokenRequest tr{"T1", "k", "buy", 10, "pending", "", kT, kZeroTime};
  EXPECT_EQ(EncodeTokenRequest(tr),
            R"({"id":"T1","pubkey":"k","kind":"buy","amount":10,"status":"pending","requested_at":"2025-03-01T00:00:00Z"})");
  tr.reason = "ok";
  tr.decided_at = kT + 1s;
  tr.status = "approved";
  EXPECT_EQ(EncodeTokenRequest(tr),
            R"({"id":"T1","pubkey":"k","kind":"buy","amount":10,"status":"approved","reason":"ok","requested_at":"2025-03-01T00:00:00Z","decided_at":"2025-03-01T00:00:01Z"})");

  EXPECT_EQ(EncodeRelease(Release{"1.2", "fix\n", true, kT}),
            R"({"version":"1.2","changelog":"fix\n","critical":true,"published_at":"2025-03-01T00:00:00Z"})");

  Ticket t{"S1", "k", "help", "open",
           {{"user", "hi", Attachment{"a.txt", "text/plain", "aGk="}, kT},
            {"admin", "yes", std::nullopt, kT + 1s}},
           kT, kT + 1s};
  EXPECT_EQ(EncodeTicket(t),
            R"({"id":"S1","pubkey":"k","subject":"help","status":"open","messages":[{"from":"user","body":"hi","attachment":{"filename":"a.txt","content_type":"text/plain","data_base64":"aGk="},"at":"2025-03-01T00:00:00Z"},{"from":"admin","body":"yes","at":"2025-03-01T00:00:01Z"}],"created_at":"2025-03-01T00:00:00Z","updated_at":"2025-03-01T00:00:01Z"})");

  // Everything reads back as written.
  auto ta = DecodeAccount(EncodeAccount(a));
  ASSERT_TRUE(ta.ok());
  EXPECT_EQ(EncodeAccount(*ta), EncodeAccount(a));
  auto tl = DecodeLease(EncodeLease(l));
  ASSERT_TRUE(tl.ok());
  EXPECT_EQ(EncodeLease(*tl), EncodeLease(l));
  auto ttr = DecodeTokenRequest(EncodeTokenRequest(tr));
  ASSERT_TRUE(ttr.ok());
  EXPECT_EQ(EncodeTokenRequest(*ttr), EncodeTokenRequest(tr));
  auto tt = DecodeTicket(EncodeTicket(t));
  ASSERT_TRUE(tt.ok());
  EXPECT_EQ(EncodeTicket(*tt), EncodeTicket(t));
  auto rel = DecodeRelease(EncodeRelease(Release{"1.2", "fix", false, kT}));
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->version, "1.2");
}

TEST(LedgerRecordsTest, DecodingIgnoresUnknownMembersAndRefusesWrongTypes) {
  // A null list reads as empty, just like a missing one.
  auto a = DecodeAccount(R"({"rank":-1,"extra":{"x":[1]},"pending":null})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->spendable, 0);
  EXPECT_EQ(a->rank, -1);
  auto l = DecodeLease(R"({"id":"L1"})");
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(IsZeroTime(l->opened_at));
  EXPECT_EQ(l->status, "");

  for (const char* bad : {R"({"spendable":"5"})", R"({"spendable":1.5})", R"([1])", "{",
                          R"({"pending":[{"matures_at":"yesterday"}]})", R"({"pending":{}})"}) {
    auto r = DecodeAccount(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind with position 0 matches only at the start, so even the error of a nested matures_at
    // must carry the prefix.
    EXPECT_EQ(r.error().Message().rfind("decode account: ", 0), 0u) << r.error().Message();
  }
  EXPECT_FALSE(DecodeLease(R"({"last_settled_at":5})").ok());
  EXPECT_FALSE(DecodeTicket(R"({"messages":[{"attachment":"x"}]})").ok());
}

}  // namespace
}  // namespace lodestash::center
