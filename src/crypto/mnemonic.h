// The recovery phrase: a BIP-39 mnemonic over the English word list, and the
// master and signing keys derived from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::crypto {

// "invalid mnemonic": unknown word, word count BIP-39 does not allow, or a
// checksum that does not match.
inline const util::Error ErrInvalidMnemonic = util::Error::New("invalid mnemonic");

// A 12-word phrase encoding 128 bits of fresh entropy.
util::Result<std::string> Generate();

// The phrase encoding entropy (16, 20, 24, 28 or 32 bytes), words separated
// by single blanks.
util::Result<std::string> EntropyToMnemonic(ByteView entropy);

// True when the phrase is a valid BIP-39 English mnemonic. Words are split at
// runs of white space.
bool IsValid(std::string_view phrase);

// The BIP-39 seed: PBKDF2-HMAC-SHA512 over the phrase bytes exactly as given,
// salt "mnemonic" + passphrase, 2048 rounds, 64 bytes. No validation.
util::Result<Bytes> MnemonicSeed(std::string_view phrase, std::string_view passphrase);

// The 32-byte master key of a valid phrase.
util::Result<Bytes> DeriveKey(std::string_view phrase);
// The 64-byte Ed25519 private key of a valid phrase.
util::Result<Bytes> DeriveSigningKey(std::string_view phrase);

// The 2048 words of the English list, in order.
const std::vector<std::string_view>& EnglishWords();

}  // namespace lodestash::crypto
