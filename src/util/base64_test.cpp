/*
 * Checks the base64 encoder and decoder against fixed strings and against each other. Known
 * vectors run in both directions, malformed strings must fail with the exact message and byte
 * offset, and a block of over a megabyte spans many decoder runs.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace lodestash::util {
namespace {

TEST(Base64, KnownVectorsRoundTrip) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(plain)), encoded) << plain;
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back.ok()) << encoded << ": " << back.error().Message();
    EXPECT_EQ(AsString(*back), plain);
  }
}

TEST(Base64, RejectsMalformedInput) {
  // Padding is judged from the end of the input: Zg=a ends in a letter, so its '=' is a bad
  // character at 2, while ==== counts as two pads and fails at 0.
  const std::pair<std::string, std::string> cases[] = {
      {"Zg=", "illegal base64 data: length is not a multiple of 4"},
      {"Zm9vYg", "illegal base64 data: length is not a multiple of 4"},
      {"Zg=a", "illegal base64 data at input byte 2"},
      {"====", "illegal base64 data at input byte 0"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"=m9v", "illegal base64 data at input byte 0"},
      {"Zm9v\nAAA", "illegal base64 data at input byte 4"},
      {"Zm9vYm!y", "illegal base64 data at input byte 6"},
      {"Zm=vYmFy", "illegal base64 data at input byte 2"},
  };
  for (const auto& [in, want] : cases) {
    auto r = Base64Decode(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Message(), want) << in;
  }
}

TEST(Base64, LargeBlockRoundTripAndBadByteFarIn) {
  Bytes block((1 << 20) + 2);
  std::mt19937 rng(7);
  for (auto& b : block) b = static_cast<uint8_t>(rng());
  std::string enc = Base64Encode(block);
  auto back = Base64Decode(enc);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, block);

  // Character 1 of group 175000, in the run of 64 groups that starts at group 174976.
  enc[700001] = '*';
  auto bad = Base64Decode(enc);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "illegal base64 data at input byte 700001");
}

}  // namespace
}  // namespace lodestash::util
