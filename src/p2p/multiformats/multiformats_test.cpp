/*
 * Checks the varint, base32, base58, multihash and CID code against fixed vectors, mostly in both
 * directions, and then against malformed input. The layers build on each other: a CID case also
 * runs the multibase, multihash and varint code, so a fault low down tends to show up in several
 * tests, and the lowest failing layer is the one to look at first.
 */
#include <gtest/gtest.h>

#include "p2p/multiformats/base32.h"
#include "p2p/multiformats/base58.h"
#include "p2p/multiformats/cid.h"
#include "p2p/multiformats/multihash.h"
#include "p2p/multiformats/varint.h"
#include "util/hex.h"

namespace lodestash::p2p {
namespace {

using util::HexDecode;
using util::HexEncode;

TEST(Varint, KnownEncodingsRoundTrip) {
  struct Case {
    uint64_t value;
    const char* hex;
  };
  // The values sit around the points where the length changes: 127 fits one byte and 128 needs
  // two. 300 splits into the low seven bits 0x2c, stored as ac with the continuation bit, and then
  // 02. The last case fills nine groups of seven bits, the largest value the decoder accepts.
  for (const Case& c : {Case{0, "00"}, Case{1, "01"}, Case{127, "7f"}, Case{128, "8001"},
                        Case{255, "ff01"}, Case{300, "ac02"}, Case{16384, "808001"},
                        Case{65535, "ffff03"}, Case{2097152, "80808001"},
                        Case{(1ull << 63) - 1, "ffffffffffffffff7f"}}) {
    EXPECT_EQ(HexEncode(EncodeUvarint(c.value)), c.hex) << c.value;
    auto d = DecodeUvarint(*HexDecode(c.hex));
    ASSERT_TRUE(d.ok()) << c.hex;
    EXPECT_EQ(d->value, c.value);
    // Ties the decoder's byte count to UvarintSize, which computes the length without encoding.
    EXPECT_EQ(d->length, UvarintSize(c.value));
  }
}

TEST(Varint, RejectsMalformed) {
  struct Case {
    const char* hex;
    const util::Error* err;
  };
  // Which error is returned matters as well as the failure. One 80 is truncated because more bytes
  // could complete it, while nine of them are too long because a tenth byte is not allowed. 8100
  // would decode to 1, which has the shorter form 01.
  for (const Case& c : {Case{"", &ErrVarintTruncated}, Case{"80", &ErrVarintTruncated},
                        Case{"8100", &ErrVarintNotMinimal}, Case{"808000", &ErrVarintNotMinimal},
                        Case{"ffffffffffffffffff01", &ErrVarintTooLong},
                        Case{"808080808080808080", &ErrVarintTooLong}}) {
    auto d = DecodeUvarint(*HexDecode(c.hex));
    ASSERT_FALSE(d.ok()) << c.hex;
    EXPECT_TRUE(util::Is(d.error(), *c.err)) << c.hex << ": " << d.error().Message();
  }
  // Trailing bytes after a complete varint are left to the caller.
  auto d = DecodeUvarint(*HexDecode("ac02ff"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->length, 2u);
}

TEST(Multibase, BaseVectors) {
  struct Case {
    std::string input, b32, b58;
  };
  // Leading zero bytes carry no numeric value, so base58 writes each one as a '1'. In base32 they
  // shift the bit groups instead: 10 bytes are exactly 16 characters, while 11 bytes need 18 with
  // two spare bits.
  for (const Case& c : {Case{"yes mani !", "pfsxgidnmfxgsibb", "7paNL19xttacUY"},
                        Case{std::string("\0yes mani !", 11), "ab4wk4zanvqw42jaee", "17paNL19xttacUY"},
                        Case{std::string("\0\0yes mani !", 12), "aaahszltebwwc3tjeaqq",
                             "117paNL19xttacUY"},
                        Case{"", "", ""}}) {
    EXPECT_EQ(Base32Encode(AsBytes(c.input)), c.b32);
    EXPECT_EQ(Base58Encode(AsBytes(c.input)), c.b58);
    auto b32 = Base32Decode(c.b32);
    ASSERT_TRUE(b32.ok());
    EXPECT_EQ(AsString(*b32), c.input);
    auto upper = Base32Decode("PFSXGIDNMFXGSIBB");
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(AsString(*upper), "yes mani !");
    auto b58 = Base58Decode(c.b58);
    ASSERT_TRUE(b58.ok());
    EXPECT_EQ(AsString(*b58), c.input);
  }
}

TEST(Multibase, RejectsBadText) {
  for (const char* s : {"0abc", "Il", "abc+", "1O"}) {
    EXPECT_FALSE(Base58Decode(s).ok()) << s;
  }
  // Bad alphabet, padding, impossible lengths, and non-zero trailing bits.
  for (const char* s : {"pfsxgidnmfxgsib1", "pfsxgidnmfxgsibb=", "a", "abc", "abcdef", "ab"}) {
    // Lengths of 1, 3 or 6 characters match no whole number of bytes. "ab" holds ten bits, and the
    // two left after the first byte are 01 instead of zero.
    EXPECT_FALSE(Base32Decode(s).ok()) << s;
  }
}

TEST(Multihash, KnownAnswers) {
  EXPECT_EQ(HexEncode(MultihashSha256(AsBytes("multihash"))),
            "12209cbc07c3f991725836a3aa2a581ca2029198aa420b9d99bc0e131d9f3e2cbe47");
  EXPECT_EQ(Base58Encode(MultihashSha256(AsBytes("multihash"))),
            "QmYtUc4iTCbbfVSDNKvtQqrfyezPPnFvE33wFmutw9PBBk");
  EXPECT_EQ(HexEncode(MultihashIdentity(AsBytes("abc"))), "0003616263");

  Bytes abc = *HexDecode("0003616263");
  auto mh = DecodeMultihash(abc);
  ASSERT_TRUE(mh.ok());
  EXPECT_EQ(mh->code, kMultihashIdentity);
  EXPECT_EQ(AsString(mh->digest), "abc");
  // Truncated digest, trailing byte, a sha2-256 longer than 32 bytes.
  for (const char* bad : {"000461626", "000361626364", "1221" /* + nothing */}) {
    // "1221" declares 33 bytes, so the sha2-256 limit refuses it before the absent digest is
    // looked for.
    EXPECT_FALSE(DecodeMultihash(*HexDecode(bad)).ok()) << bad;
  }
}

TEST(Cid, RawVectorsAndParsing) {
  struct Case {
    std::string content, binary, text;
  };
  // The binary prefix 01 55 12 20 reads as version 1, raw codec, sha2-256 and 32 digest bytes.
  // With the digest that makes 36 bytes, hence 58 base32 characters after the 'b'.
  for (const Case& c : {
           Case{"hello world",
                "01551220b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9",
                "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e"},
           Case{"", "01551220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku"},
       }) {
    Cid cid = Cid::RawSha256(AsBytes(c.content));
    EXPECT_EQ(HexEncode(cid.ToBytes()), c.binary);
    EXPECT_EQ(cid.ToString(), c.text);
    auto parsed = Cid::Parse(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ(*parsed, cid);
    auto fromBin = Cid::FromBytes(*HexDecode(c.binary));
    ASSERT_TRUE(fromBin.ok());
    EXPECT_EQ(*fromBin, cid);
  }
  // Identity multihash, and the base58 multibase form of "hello world".
  Cid abc(kCodecRaw, MultihashIdentity(AsBytes("abc")));
  EXPECT_EQ(abc.ToString(), "bafkqaa3bmjrq");
  auto z = Cid::Parse("zb2rhj7crUKTQYRGCRATFaQ6YFLTde2YzdqbbhAASkL9uRDXn");
  ASSERT_TRUE(z.ok());
  // Equality compares version, codec and multihash, so the base in which the text was written
  // leaves no trace.
  EXPECT_EQ(*z, Cid::RawSha256(AsBytes("hello world")));
  // CIDv0 reads as dag-pb.
  auto v0 = Cid::Parse("QmYtUc4iTCbbfVSDNKvtQqrfyezPPnFvE33wFmutw9PBBk");
  ASSERT_TRUE(v0.ok());
  EXPECT_EQ(v0->Version(), 0);
  EXPECT_EQ(v0->Codec(), kCodecDagPb);
}

TEST(Cid, RejectsMalformed) {
  // "b" decodes to no bytes and fails at the version varint. The long "bafkrei" text lacks its
  // last character, which leaves 57 after the prefix, a length base32 cannot have.
  for (const char* text : {"", "x123", "b", "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5",
                           "bciqlstjhxgjuzxqiuuxff5vpvw7kjrhp6nnfhaho3eeip52dcl347hu",  // multibase CIDv0
                           "bagaqaa3bmjrq"}) {  // version 2 is not a CID version
    EXPECT_FALSE(Cid::Parse(text).ok()) << text;
  }
}

}  // namespace
}  // namespace lodestash::p2p
