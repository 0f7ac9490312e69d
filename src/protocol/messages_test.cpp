/*
 * Pins down the JSON and the signed bytes that peers have to agree on. Encoder output is compared
 * with literal text, so a reordered key or a changed omission rule fails at once. The decoding
 * tests then cover round trips, missing and unknown members, and malformed input. The last test
 * fixes the byte layout for root index signatures.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <functional>

namespace lodestash::protocol {
namespace {

// Counts up from start and wraps after 255 through the cast: seq(3000, 7) reaches 255 at index 248
// and goes on with 0. A shifted or truncated copy therefore compares unequal.
Bytes seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

TEST(Messages, EncodeExactBytes) {
  Bytes key = seq(32);
  // The text expected for key: 32 bytes are ten groups of three and two left over, so 44
  // characters ending in one '='.
  const std::string keyB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // Each pair is the encoder's output and the exact text wanted. Empty and filled variants sit
  // together because they take different branches: an empty StoreRequest writes data as null,
  // while an empty RetrieveResponse drops the key.
  const std::pair<std::string, std::string> cases[] = {
      {Encode(StatRequest{}), "{}"},
      {Encode(StatResponse{}),
       R"({"provider":false,"capacity_bytes":0,"used_bytes":0,"free_bytes":0})"},
      {Encode(StatResponse{true, -1, 5, INT64_MAX, key}),
       R"({"provider":true,"capacity_bytes":-1,"used_bytes":5,"free_bytes":9223372036854775807,"sign_pub_key":")" +
           keyB64 + R"("})"},
      {Encode(ReserveRequest{"ab", 100}), R"({"hash":"ab","bytes":100})"},
      {Encode(ReserveResponse{true, "", 1700000060}), R"({"ok":true,"expires_at_unix":1700000060})"},
      {Encode(ReserveResponse{false, "capacity exceeded", 0}),
       R"({"ok":false,"error":"capacity exceeded"})"},
      {Encode(StoreRequest{"h", Bytes{0, 1, 2}}), R"({"hash":"h","data":"AAEC"})"},
      {Encode(StoreRequest{"h", {}}), R"({"hash":"h","data":null})"},
      {Encode(OKResponse{true, ""}), R"({"ok":true})"},
      {Encode(OKResponse{false, "<a> & b"}), R"({"ok":false,"error":"\u003ca\u003e \u0026 b"})"},
      {Encode(HashRequest{"h"}), R"({"hash":"h"})"},
      {Encode(RetrieveResponse{false, {}, "block not found"}),
       R"({"found":false,"error":"block not found"})"},
      {Encode(RetrieveResponse{true, Bytes{0xff, 0xfe}, ""}), R"({"found":true,"data":"//4="})"},
      {Encode(RootIndexStoreRequest{key, 5, Bytes{1}, Bytes{2, 3}}),
       R"({"pub_key":")" + keyB64 + R"(","sequence":5,"payload":"AQ==","signature":"AgM="})"},
      {Encode(RootIndexStoreRequest{}),
       R"({"pub_key":null,"sequence":0,"payload":null,"signature":null})"},
      {Encode(RootIndexFetchRequest{key}), R"({"pub_key":")" + keyB64 + R"("})"},
      {Encode(RootIndexFetchResponse{}),
       R"({"found":false,"sequence":0,"payload":null,"signature":null})"},
      {Encode(RootIndexFetchResponse{true, 18446744073709551615u, Bytes{1}, Bytes{2}, ""}),
       R"({"found":true,"sequence":18446744073709551615,"payload":"AQ==","signature":"Ag=="})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Messages, DecodeRoundTripsEveryKind) {
  // 3000 bytes divide evenly by three and need no padding; the 32-byte and 64-byte values below
  // end in one and two '=' and cover the other cases.
  Bytes block = seq(3000, 7);
  StoreRequest store{"abc", block};
  StoreRequest storeBack;
  ASSERT_TRUE(Decode(Encode(store), &storeBack));
  EXPECT_EQ(storeBack.Hash, "abc");
  EXPECT_EQ(storeBack.Data, block);

  RetrieveResponse ret{true, block, ""};
  RetrieveResponse retBack;
  ASSERT_TRUE(Decode(Encode(ret), &retBack));
  EXPECT_TRUE(retBack.Found);
  EXPECT_EQ(retBack.Data, block);

  StatResponse stat{true, -1, 12, INT64_MAX, seq(32)};
  StatResponse statBack;
  ASSERT_TRUE(Decode(Encode(stat), &statBack));
  EXPECT_EQ(statBack.FreeBytes, INT64_MAX);
  EXPECT_EQ(statBack.CapacityBytes, -1);
  EXPECT_EQ(statBack.SignPubKey, seq(32));

  // The largest uint64_t fails to come back if any step goes through a signed integer or a double.
  RootIndexStoreRequest ri{seq(32), 18446744073709551615u, seq(10), seq(64)};
  RootIndexStoreRequest riBack;
  ASSERT_TRUE(Decode(Encode(ri), &riBack));
  EXPECT_EQ(riBack.Sequence, ri.Sequence);
  EXPECT_EQ(riBack.Payload, ri.Payload);
  EXPECT_EQ(riBack.Signature, ri.Signature);

  ReserveResponse rr;
  ASSERT_TRUE(Decode(R"({"ok":true,"expires_at_unix":1700000060})", &rr));
  EXPECT_EQ(rr.ExpiresAtUnix, 1700000060);
}

TEST(Messages, DecodeIgnoresUnknownAndZeroesMissingMembers) {
  // The old values matter: bytes is missing from the text, so it must end as 0 and not stay 9.
  ReserveRequest r{"stale", 9};
  ASSERT_TRUE(Decode(R"({"extra":{"x":[1,2]},"hash":"h1"})", &r));
  EXPECT_EQ(r.Hash, "h1");
  EXPECT_EQ(r.Bytes, 0);

  StatRequest s;
  EXPECT_TRUE(Decode(R"({"anything":1})", &s));
  // Null counts as an object without members.
  EXPECT_TRUE(Decode("null", &s));

  RootIndexFetchResponse f;
  ASSERT_TRUE(Decode(R"({"payload":null})", &f));
  EXPECT_FALSE(f.Found);
  EXPECT_TRUE(f.Payload.empty());
}

TEST(Messages, DecodeRejectsMalformedAndKeepsTheOldValue) {
  const char* bad[] = {
      R"({"hash":5,"bytes":1})",            // wrong type
      R"({"hash":"h","bytes":"1"})",        // number as text
      R"({"hash":"h","bytes":1.5})",        // not an integer
      R"([1,2])",                           // not an object
      R"("text")",
      R"({"hash":"h")",                     // incomplete
  };
  for (const char* text : bad) {
    // Set up anew for each text, so one failure can't hide another. In the cases with a bad bytes
    // member the hash has already been read, and "keep" shows that it went into a separate
    // message.
    ReserveRequest r{"keep", 7};
    EXPECT_FALSE(Decode(text, &r)) << text;
    EXPECT_EQ(r.Hash, "keep") << text;
    EXPECT_EQ(r.Bytes, 7) << text;
  }
  StoreRequest s;
  EXPECT_FALSE(Decode(R"({"hash":"h","data":"not base64!"})", &s));
  RootIndexFetchResponse f;
  // A negative sequence is an error, not a wrapped unsigned value.
  EXPECT_FALSE(Decode(R"({"sequence":-1})", &f));
}

TEST(Messages, RootIndexSignedMessageIsBigEndianSequenceThenPayload) {
  // Eight different bytes make any swap in the order visible.
  Bytes msg = RootIndexSignedMessage(0x0102030405060708ull, Bytes{0xaa, 0xbb});
  EXPECT_EQ(msg, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0xaa, 0xbb}));
  EXPECT_EQ(RootIndexSignedMessage(5, {}), (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
}

}  // namespace
}  // namespace lodestash::protocol
