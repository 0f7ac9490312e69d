// The center's economic bounds under attack, against a real center on
// loopback: bootstrap grants minted by fresh keys from one address, tickets
// that fill the ledger, and the warning before the ledger store is full. An
// honest box is served meanwhile.
#include <gtest/gtest.h>

#include "center/testing/abuse_helpers.h"
#include "center/testing/test_center.h"
#include "centerapi/client.h"
#include "centerapi/sign.h"
#include "crypto/ed25519.h"
#include "http/client.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/testing/eventually.h"
#include "util/testing/log_lines.h"
#include "util/testing/temp_dir.h"

namespace lodestash::center {
namespace {

using centerapi::AttachmentInfo;
using centerapi::Client;
using centerapi::RequestError;
using testing::GenerousSettings;
using testing::TestCenter;
using util::testing::kWaitLimit;
using util::testing::LogLines;
using util::testing::TempDir;

using testing::newKey;
using testing::waitCtx;

// A refusal by the center reads as status, code and message, for example "400 bad_request account
// has reached its limit of 5 open tickets; close one first". An error that is no RequestError
// gives just its own message, so the tests can compare whole strings.
std::string errorOf(const util::Error& e) {
  auto re = e.As<RequestError>();
  return re ? fmt::format("{} {} {}", re->StatusCode, re->Code, re->Message) : e.Message();
}

// A failed exchange is recorded as a test failure but does not stop the test: the caller gets a
// default response and goes on to its own checks.
http::ClientResponse send(const std::string& method, const std::string& url,
                          std::vector<std::pair<std::string, std::string>> headers,
                          std::string body = "") {
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), kWaitLimit);
  auto r = http::Do(ctx, http::ClientRequest{method, url, std::move(headers), std::move(body)});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return r.ok() ? *r : http::ClientResponse{};
}

// A fresh key registers with the given X-Forwarded-For (none when empty);
// answers the raw response body.
std::string registerFresh(const TestCenter& center, const std::string& forwardedFor) {
  Bytes key = newKey();
  // The public half starts at byte 32 of the key; its hex form is both signed and sent.
  std::string pub = util::HexEncode(ByteView(key).subspan(32));
  int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // The signature covers the same pubkey and timestamp text that the body carries, so the clock is
  // read once for both.
  std::string sig = centerapi::Sign(key, {pub, std::to_string(ts)});
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  // An empty value leaves the header out altogether instead of sending an empty one.
  if (!forwardedFor.empty()) headers.emplace_back("X-Forwarded-For", forwardedFor);
  auto r = send("POST", center.URL() + "/api/v1/accounts/register", std::move(headers),
                fmt::format(R"({{"pubkey":"{}","timestamp":{},"signature":"{}"}})", pub, ts, sig));
  // A key past the address's bound still registers with 200; only the spendable amount in the body
  // tells the two outcomes apart.
  EXPECT_EQ(r.status, 200) << r.body;
  return r.body;
}

// Works only on a center whose Config sets admin_token to "tok". An answer that does not parse
// fails the test and yields an empty value.
util::json::Value adminUsage(const TestCenter& center) {
  auto r = send("GET", center.URL() + "/api/v1/admin/usage", {{"Authorization", "Bearer tok"}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = util::json::Parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : util::json::Value();
}

// A missing or non-integer field fails here under its name, and the -1 then fails the caller's
// comparison too.
int64_t field(const util::json::Value& v, std::string_view key) {
  auto n = util::json::GetInt(v, key);
  EXPECT_TRUE(n.ok()) << key;
  return n.ok() ? *n : -1;
}

TEST(CenterEconomics, OneAddressMintsAtMostItsDailyGrants) {
  TempDir tmp;
  LedgerSettings s = GenerousSettings();
  s.bootstrapGrant = 1000;
  s.grantsPerAddressPerDay = 3;
  Config cfg;
  cfg.admin_token = "tok";
  cfg.trusted_proxies = {"127.0.0.1"};  // this test's requests come through a "proxy"
  TestCenter center(tmp.path() / "center", s, cfg);
  ASSERT_TRUE(center.Ok()) << center.Failure();

  // Both answers say created, as each case registers a new key; only the grant differs, and 1000
  // is the bootstrapGrant set above.
  const std::string granted = R"({"created":true,"spendable":1000})";
  const std::string refused = R"({"created":true,"spendable":0})";
  struct Case {
    const char* name;
    std::string forwardedFor;
    std::string want;
  };
  std::vector<Case> attack;
  for (int i = 0; i < 3; ++i) attack.push_back({"first grants", "203.0.113.7", granted});
  for (int i = 0; i < 5; ++i) attack.push_back({"past the bound", "203.0.113.7", refused});
  std::vector<Case> cases = attack;
  cases.insert(cases.end(),
               {
                   // Only the address the proxy appended counts, not the client's own text.
                   {"spoofed earlier hop", "192.0.2.99, 203.0.113.7", refused},
                   // A whole IPv6 /64 is one address.
                   {"v6 host 1", "2001:db8:1:2::1", granted},
                   {"v6 host 2", "2001:db8:1:2::2", granted},
                   {"v6 host 3", "2001:db8:1:2:ffff::3", granted},
                   {"v6 same /64", "2001:db8:1:2::4", refused},
                   {"v6 other /64", "2001:db8:1:3::1", granted},
                   // The honest box behind the same proxy.
                   {"honest box", "198.51.100.20", granted},
                   // Without the header the proxy itself is the address.
                   {"no header", "", granted},
               });
  for (const auto& c : cases) {
    EXPECT_EQ(registerFresh(center, c.forwardedFor), c.want + "\n") << c.name;
  }
  auto u = adminUsage(center);
  EXPECT_EQ(field(u, "grants_today"), 9);
  EXPECT_EQ(field(u, "grant_tokens_today"), 9000);
  EXPECT_EQ(field(u, "grants_per_address_per_day"), 3);
}

// With no proxy trusted, the header is ignored and both registrations count against the loopback
// peer, whose single grant the first one takes.
TEST(CenterEconomics, UntrustedForwardedForIsIgnored) {
  TempDir tmp;
  LedgerSettings s = GenerousSettings();
  s.grantsPerAddressPerDay = 1;
  TestCenter center(tmp.path() / "center", s);  // no trusted proxies
  ASSERT_TRUE(center.Ok()) << center.Failure();
  EXPECT_NE(registerFresh(center, "203.0.113.1").find("\"spendable\":1000000000"),
            std::string::npos);
  // A different claimed address from the same peer gets nothing more.
  EXPECT_NE(registerFresh(center, "203.0.113.2").find("\"spendable\":0"), std::string::npos);
}

TEST(CenterEconomics, TicketFloodFromOneAccountIsBoundedWhileAnHonestBoxIsServed) {
  TempDir tmp;
  TestCenter center(tmp.path() / "center", GenerousSettings());
  ASSERT_TRUE(center.Ok()) << center.Failure();
  Client attacker(center.URL(), newKey());
  ASSERT_TRUE(attacker.Register(waitCtx()).ok());
  // Two bytes short of 5 MiB and a multiple of three, so the base64 form has no padding.
  std::string data(5242878, 'x');
  AttachmentInfo big{"s.png", "image/png", util::Base64Encode(AsBytes(data))};
  size_t accepted = 0;
  std::string refusal;
  // Stops at the first refusal. Without a bound all eight would pass, leaving refusal empty and
  // both checks below failing.
  for (int i = 0; i < 8 && refusal.empty(); ++i) {
    auto t = attacker.CreateTicket(waitCtx(), "stuck", "see", big);
    if (t) {
      ++accepted;
    } else {
      refusal = errorOf(t.error());
    }
  }
  EXPECT_EQ(accepted, 5u);
  EXPECT_EQ(refusal,
            "400 bad_request account has reached its limit of 5 open tickets; close one first");
  Client honest(center.URL(), newKey());
  ASSERT_TRUE(honest.Register(waitCtx()).ok());
  // The same large attachment from another account gets through, which shows that the limit is
  // counted per account.
  auto t = honest.CreateTicket(waitCtx(), "hello", "my upload stalls", big);
  EXPECT_TRUE(t.ok()) << errorOf(t.error());
}

TEST(CenterEconomics, FillingTheStoreIsWarnedOnceAt80AndOnceAt90Percent) {
  TempDir tmp;
  LedgerSettings s = GenerousSettings();
  // Lifted well above the 200 tickets tried below, so that the count of open tickets does not end
  // the run before the store fills.
  s.openTicketsPerAccount = 1000;
  Config cfg;
  cfg.admin_token = "tok";
  LogLines log;
  StoreOptions small;
  // A 4 MiB map fills quickly: each 60000-byte text is about 1.4% of it, small enough that one
  // ticket does not jump from below 80% to past 90%.
  small.mapSize = 4 << 20;
  TestCenter center(tmp.path() / "center", s, cfg, log.Log(), {}, small);
  ASSERT_TRUE(center.Ok()) << center.Failure();
  Client user(center.URL(), newKey());
  ASSERT_TRUE(user.Register(waitCtx()).ok());
  const std::string kWarn = "warning: ledger store is ";
  std::string text(60000, 't');
  // Ends at the second warning. The 200 tries are a backstop: their texts come to about 12 MB,
  // nearly three times the map.
  for (int i = 0; i < 200 && log.CountPrefix(kWarn) < 2; ++i) {
    ASSERT_TRUE(user.CreateTicket(waitCtx(), "s", text, std::nullopt).ok()) << i;
  }
  ASSERT_EQ(log.CountPrefix(kWarn), 2u) << ::testing::PrintToString(log);
  std::vector<std::string> warnings;
  for (const auto& l : log.All()) {
    // Keeps the two characters after the prefix, the tens and units of the percentage. Only the
    // tens are compared below, as the exact figure depends on which write crosses the mark.
    if (l.starts_with(kWarn)) warnings.push_back(l.substr(kWarn.size(), 2));
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0][0], '8');
  EXPECT_EQ(warnings[1][0], '9');
  // The console shows the use; an honest box is still served.
  auto u = adminUsage(center);
  EXPECT_EQ(field(u, "ledger_map_bytes"), 4 << 20);
  // Used times 10 against map times 9 tests for 90% in whole numbers, without rounding.
  EXPECT_GE(field(u, "ledger_used_bytes") * 10, int64_t{9} * (4 << 20));
  ASSERT_TRUE(Client(center.URL(), newKey()).Register(waitCtx()).ok());
  // The registration above wrote to the store while it was past 90%, yet no third warning came.
  EXPECT_EQ(log.CountPrefix(kWarn), 2u);
}

}  // namespace
}  // namespace lodestash::center
