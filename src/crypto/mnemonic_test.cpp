/*
 * Checks phrases and their keys against known answers, then looks at random phrases, rejected
 * input and white space. The vector test runs each entry through encoding, validation, seed and
 * both keys, so a change in any step shows up there. The remaining tests start from one fixed
 * valid phrase or from a fresh one.
 */
#include "crypto/mnemonic.h"

#include <gtest/gtest.h>

#include <set>

#include "crypto/ed25519.h"
#include "crypto/testdata_test_util.h"

namespace lodestash::crypto {
namespace {

using testing::Hex;
using testing::LoadVectors;

// A valid phrase from which the failing cases are made by small changes.
constexpr const char* kPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

TEST(MnemonicTest, WordListIsTheEnglishList) {
  const auto& words = EnglishWords();
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
  // A set drops duplicates, so an equal size proves that each word maps back to a single position.
  EXPECT_EQ(std::set<std::string_view>(words.begin(), words.end()).size(), 2048u);
}

TEST(MnemonicTest, Bip39VectorsAndDerivedKeys) {
  for (const auto& v : LoadVectors("bip39.json")) {
    std::string phrase = v["phrase"];
    SCOPED_TRACE(phrase);
    auto encoded = EntropyToMnemonic(Hex(v["entropy"]));
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(*encoded, phrase);
    EXPECT_TRUE(IsValid(phrase));
    EXPECT_EQ(*MnemonicSeed(phrase, "TREZOR"), Hex(v["seed_trezor"]));
    // The seed with an empty passphrase is the one both keys are derived from.
    EXPECT_EQ(*MnemonicSeed(phrase, ""), Hex(v["seed_empty"]));

    auto master = DeriveKey(phrase);
    auto signing = DeriveSigningKey(phrase);
    ASSERT_TRUE(master.ok() && signing.ok());
    EXPECT_EQ(*master, Hex(v["data_key"]));
    EXPECT_EQ(*signing, Hex(v["signing_key"]));
    EXPECT_TRUE(IsValidSigningKey(*signing));
  }
}

TEST(MnemonicTest, GenerateGivesValidTwelveWordPhrases) {
  auto a = Generate(), b = Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  // Two draws of 128 random bits are equal with negligible probability.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(IsValid(*a));
  EXPECT_EQ(std::count(a->begin(), a->end(), ' '), 11);
  EXPECT_TRUE(DeriveKey(*a).ok());
}

// The cases stop at different checks: word count, list lookup, which is case-sensitive, or
// checksum. In the first one all words are in the list and the count is right, so the checksum
// alone rejects it.
TEST(MnemonicTest, InvalidPhrases) {
  struct Case {
    const char* name;
    std::string phrase;
  } cases[] = {
      {"checksum: one word replaced by another list word",
       "legal winner thank year wave sausage worth useful legal winner thank zoo"},
      {"word outside the list",
       "legal winner thank year wave sausage worth useful legal winner thank yellowx"},
      {"upper case word",
       "Legal winner thank year wave sausage worth useful legal winner thank yellow"},
      {"eleven words", "legal winner thank year wave sausage worth useful legal winner thank"},
      {"thirteen words", std::string(kPhrase) + " yellow"},
      {"empty", ""},
      {"only blanks", "   \t "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(IsValid(c.phrase));
    auto k = DeriveKey(c.phrase);
    ASSERT_FALSE(k.ok());
    // Comparing the whole message also shows that DeriveKey added no context to this error.
    EXPECT_EQ(k.error().Message(), "invalid mnemonic");
    auto s = DeriveSigningKey(c.phrase);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(util::Is(s.error(), ErrInvalidMnemonic));
  }
}

TEST(MnemonicTest, WhiteSpaceSplitsWordsButIsPartOfTheSeed) {
  std::string doubled = kPhrase;
  // Doubles the first gap, which leaves the words as they were but changes the bytes that PBKDF2
  // reads.
  doubled.insert(doubled.find(' '), " ");
  std::string nbsp = kPhrase;
  nbsp.replace(nbsp.find(' '), 1, "\xC2\xA0");
  for (const std::string& p : {doubled, nbsp, std::string(" \t") + kPhrase + "\n"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(IsValid(p));
    auto key = DeriveKey(p);
    ASSERT_TRUE(key.ok());
    EXPECT_NE(*key, *DeriveKey(kPhrase));
  }
  // The two keys of one phrase are independent of each other.
  Bytes signing = *DeriveSigningKey(kPhrase);
  EXPECT_NE(Bytes(signing.begin(), signing.begin() + 32), *DeriveKey(kPhrase));
}

}  // namespace
}  // namespace lodestash::crypto
