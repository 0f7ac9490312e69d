/*
 * Pins the byte layout, the signatures and the JSON text that boxes and center must agree on. The
 * fixed key from testKey() makes signatures reproducible, so they can be compared with stored hex
 * or fed back to Verify(). Verify() and CheckTimestamp() run through tables of cases, each row
 * naming its outcome, and the last two tests cover writing and reading of the message types.
 */
#include "centerapi/sign.h"

#include <gtest/gtest.h>

#include "centerapi/types.h"
#include "crypto/ed25519.h"
#include "util/hex.h"

namespace lodestash::centerapi {
namespace {

using namespace std::chrono;

// RFC 8032 test key 1; signatures below computed with an independent Ed25519
// implementation (Python cryptography) over the documented byte layout.
const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// Must stay the public half of kSeedHex, since Verify() checks signatures made by testKey()
// against it.
const std::string kPubHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

Bytes testKey() { return crypto::SigningKeyFromSeed(*util::HexDecode(kSeedHex)); }

// {""} gives one zero byte and {} gives none, so an empty part differs from an absent one.
TEST(SignBytes, PartsEachEndWithAZeroByte) {
  EXPECT_EQ(SignBytes({"ab", "12"}), (Bytes{0x61, 0x62, 0x00, 0x31, 0x32, 0x00}));
  EXPECT_EQ(SignBytes({""}), Bytes{0x00});
  EXPECT_EQ(SignBytes({}), Bytes{});
}

// Ed25519 signatures are deterministic: the same key and message give the same 64 bytes, so exact
// comparison works.
TEST(Sign, MatchesGoldenSignatures) {
  EXPECT_EQ(Sign(testKey(), {kPubHex, "1700000000"}),
            "13da110dc7f54f9d509522203cb866acd9f3898dc90d5d96d17fd249f788b3ea"
            "1335abae19cffbe7053231d13918ed9a960856a56d9587750d5eaf88d8458b00");
  EXPECT_EQ(Sign(testKey(), {""}),
            "fb6665a8e278a0d6a80450b95d4c4ef7e4bc78694db766e16c8b754f8589e1f3"
            "b39709e7d714f8173023cf7d4f46330b216cbf4e95274b22bbd6125aa14c8f0a");
}

TEST(Verify, FailureTextsInOrder) {
  std::vector<std::string> parts = {kPubHex, "1700000000"};
  std::string sig = Sign(testKey(), parts);
  std::string upperSig = sig;
  for (auto& c : upperSig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, pub, sig;
    std::vector<std::string> parts;
    std::string want;  // empty: accepted
  };
  // A key of 63 or 65 digits already fails as odd-length hex. 126 digits decode to 63 whole bytes,
  // so that signature passes the encoding check and is refused only by the verification itself.
  std::vector<Case> cases = {
      {"valid", kPubHex, sig, parts, ""},
      {"upper-case hex accepted", kPubHex, upperSig, parts, ""},
      {"63 hex chars", kPubHex.substr(1), sig, parts, "invalid pubkey"},
      {"65 hex chars", kPubHex + "0", sig, parts, "invalid pubkey"},
      {"non-hex key", std::string(64, 'g'), sig, parts, "invalid pubkey"},
      {"key checked before signature", "zz", "zz", parts, "invalid pubkey"},
      {"non-hex signature", kPubHex, std::string(128, 'x'), parts, "invalid signature encoding"},
      {"odd-length signature", kPubHex, sig.substr(1), parts, "invalid signature encoding"},
      {"126 hex chars", kPubHex, sig.substr(0, 126), parts, "signature does not verify"},
      {"other parts", kPubHex, sig, {kPubHex, "1700000001"}, "signature does not verify"},
      // Framing matters: "ab"+"c" must not verify as "a"+"bc".
      {"reframed parts", kPubHex, Sign(testKey(), {"ab", "c"}), {"a", "bc"}, "signature does not verify"},
  };
  for (const auto& c : cases) {
    auto st = Verify(c.pub, c.sig, c.parts);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(CheckTimestamp, FiveMinuteWindowAtFullPrecision) {
  auto base = system_clock::time_point(seconds(1'700'000'000));
  struct Case {
    int64_t ts;
    system_clock::duration nowOffset;
    bool ok;
  };
  // In the second row now - timestamp is 300 s + 1 ns, over the limit; the third gives 299.999 s
  // and passes. The INT64 extremes must be refused by the coarse comparison, before any conversion
  // to finer units.
  std::vector<Case> cases = {
      {1'700'000'000 - 300, {}, true},                // exactly 300 s old
      {1'700'000'000 - 300, nanoseconds(1), false},   // a nanosecond past it
      {1'700'000'000 - 299, milliseconds(999), true},
      {1'700'000'000 + 300, {}, true},
      {1'700'000'000 + 301, {}, false},
      {INT64_MIN, {}, false},
      {INT64_MAX, {}, false},
  };
  for (const auto& c : cases) {
    auto st = CheckTimestamp(c.ts, base + c.nowOffset);
    EXPECT_EQ(st.ok(), c.ok) << c.ts;
    if (!st.ok()) {
      EXPECT_EQ(st.error().Message(), "timestamp out of acceptable range");
    }
  }
}

TEST(Types, OmissionsAndEscaping) {
  // The last "" and 0 are left out of the text, yet LatestReleaseResponse below writes its empty
  // fields: omission is decided per field.
  TokenRequestInfo undecided{"T1", "k", "buy", 5, "pending", "", 10, 0};
  EXPECT_EQ(ToJSON(undecided),
            R"({"id":"T1","pubkey":"k","kind":"buy","amount":5,"status":"pending","requested_at_unix":10})");
  TicketMessageInfo msg{"user", "<b>&", std::nullopt, 7};
  EXPECT_EQ(ToJSON(msg), R"({"from":"user","body":"\u003cb\u003e\u0026","at_unix":7})");
  LatestReleaseResponse latest;
  EXPECT_EQ(ToJSON(latest),
            R"({"latest":{"version":"","changelog":"","critical":false,"published_at_unix":0},)"
            R"("min_supported_version":"","download_url":""})");
  OfficialNodesResponse empty;
  EXPECT_EQ(ToJSON(empty), R"({"nodes":[]})");
}

TEST(Types, ReadingIgnoresUnknownAndRejectsWrongTypes) {
  // Absent fields are no error: "body" is missing here and the read still succeeds.
  auto ok = FromJSON<TicketCreateRequest>(
      R"({"pubkey":"k","subject":"s","extra":[1],"attachment":{"filename":"a.png","data_base64":"AA=="},"timestamp":5})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->subject, "s");
  ASSERT_TRUE(ok->attachment.has_value());
  EXPECT_EQ(ok->attachment->data_base64, "AA==");
  EXPECT_EQ(ok->timestamp, 5);
  EXPECT_FALSE(FromJSON<TicketCreateRequest>(R"({"attachment":null})")->attachment.has_value());

  // In turn: a string and a fraction where an integer belongs, a top-level array, cut-off JSON,
  // empty input, and a string where a list belongs.
  for (std::string bad : {R"({"timestamp":"5"})", R"({"timestamp":1.5})", "[1]", "{", "",
                          R"({"lease_ids":"L1"})"}) {
    EXPECT_FALSE(FromJSON<LeaseListRequest>(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace lodestash::centerapi
