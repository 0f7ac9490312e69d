/*
 * Turns entropy into a BIP-39 phrase and back, and stretches a phrase into a seed and two keys.
 * One parsed word list serves both directions: encoding looks a word up by position, decoding
 * finds the position by word. Both key derivations first decode the phrase to check it, then run
 * PBKDF2 over its text and HKDF under a label of their own. White space is forgiven by the check
 * but not by the derivation, so two spellings of one phrase can both be valid and still give
 * different keys.
 */
#include "crypto/mnemonic.h"

#include <openssl/crypto.h>

#include <unordered_map>

#include "crypto/cryptostore.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"

namespace lodestash::embedded {
extern const std::string_view kBip39English;
}

namespace lodestash::crypto {
namespace {

// The labels keep the two keys apart although both start from the same seed. Changing a label
// changes the key that every existing phrase yields.
constexpr std::string_view kDataKeyLabel = "lodestash-data-key-v1";
constexpr std::string_view kSigningKeyLabel = "lodestash-signing-key-v1";
// 2048 is 2^11, so a word stands for exactly 11 bits and any 11-bit number is a valid position in
// the list.
constexpr size_t kWordCount = 2048;

// Both members hold views into the embedded text, not copies, so that text must stay in place as
// long as the list is used.
struct WordList {
  std::vector<std::string_view> words;
  std::unordered_map<std::string_view, int> index;
};

const WordList& List() {
  // Built on first use; C++ runs the initialiser of a local static once even when several threads
  // arrive together.
  static const WordList list = [] {
    WordList l;
    std::string_view rest = embedded::kBip39English;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // A last line without a newline is taken whole, and the empty rest then ends the loop.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      // The size before the push is the position this word is about to get, so this line must come
      // before push_back.
      l.index.emplace(line, static_cast<int>(l.words.size()));
      l.words.push_back(line);
    }
    return l;
  }();
  return list;
}

// Length of the white-space character at the start of s, or 0. White space
// is what Unicode calls space: the ASCII blanks and controls \t \n \v \f \r,
// U+0085, U+00A0 and the separators U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000, so a phrase pasted with a no-break space still splits.
size_t SpaceAt(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  // The two-byte spaces are tested above this check because they may be the last two bytes of the
  // text.
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  if (c == 0xE2 && b(1) == 0x80) {
    unsigned char d = b(2);
    // Third bytes 0x80 to 0x8A are U+2000 to U+200A, 0xA8 and 0xA9 are U+2028 and U+2029, and 0xAF
    // is U+202F.
    if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  return 0;
}

// Splits at runs of white space, with start at npos while no word is open, so leading, trailing
// and repeated blanks give no empty words. The results are views into s.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t sp = SpaceAt(s.substr(i));
    if (sp > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += sp;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Entropy bytes of a valid phrase, or nullopt.
std::optional<Bytes> MnemonicToEntropy(std::string_view phrase) {
  const WordList& list = List();
  if (list.words.size() != kWordCount) return std::nullopt;
  std::vector<std::string_view> words = Fields(phrase);
  size_t n = words.size();
  // Three words hold 33 bits, 32 of entropy and 1 of checksum, so just 12, 15, 18, 21 and 24 words
  // pass.
  if (n < 12 || n > 24 || n % 3 != 0) return std::nullopt;

  size_t totalBits = n * 11;
  // 12 words give 132 bits, of which 4 are checksum and 128 entropy; 24 words give 264, split 8
  // and 256.
  size_t checksumBits = totalBits / 33;
  size_t entropyBits = totalBits - checksumBits;
  Bytes bits((totalBits + 7) / 8, 0);
  for (size_t w = 0; w < n; ++w) {
    auto it = list.index.find(words[w]);
    if (it == list.index.end()) return std::nullopt;
    // Positions are packed highest bit first with no gaps. The top bit of the second word has pos
    // 11, which is bit 0x10 of byte 1.
    for (int k = 0; k < 11; ++k) {
      if (it->second & (1 << (10 - k))) {
        size_t pos = w * 11 + k;
        bits[pos / 8] |= static_cast<uint8_t>(0x80 >> (pos % 8));
      }
    }
  }
  // entropyBits is a multiple of 32, so the cut falls between bytes and the checksum starts at the
  // top of the next one.
  Bytes entropy(bits.begin(), bits.begin() + entropyBits / 8);
  Bytes hash = Sha256(entropy);
  for (size_t k = 0; k < checksumBits; ++k) {
    size_t pos = entropyBits + k;
    bool want = hash[k / 8] & (0x80 >> (k % 8));
    bool have = bits[pos / 8] & (0x80 >> (pos % 8));
    if (want != have) return std::nullopt;
  }
  return entropy;
}

// HKDF-SHA256 of the phrase's seed with no salt and the given label.
util::Result<Bytes> DeriveFromPhrase(std::string_view phrase, std::string_view label) {
  auto entropy = MnemonicToEntropy(phrase);
  if (!entropy) return ErrInvalidMnemonic;
  // The decoded entropy serves just to prove the phrase valid. The keys come from the phrase text,
  // so these bytes are wiped at once.
  OPENSSL_cleanse(entropy->data(), entropy->size());
  LS_TRY(Bytes seed, MnemonicSeed(phrase, ""));
  auto out = HkdfSha256(seed, {}, AsBytes(label), kKeySize);
  OPENSSL_cleanse(seed.data(), seed.size());
  return out;
}

}  // namespace

const std::vector<std::string_view>& EnglishWords() { return List().words; }

util::Result<std::string> EntropyToMnemonic(ByteView entropy) {
  size_t entropyBits = entropy.size() * 8;
  if (entropyBits < 128 || entropyBits > 256 || entropyBits % 32 != 0) {
    return util::Errorf("entropy length {} bytes is not 16, 20, 24, 28 or 32", entropy.size());
  }
  const WordList& list = List();
  if (list.words.size() != kWordCount) return util::Error::New("word list is damaged");
  Bytes bits(entropy.begin(), entropy.end());
  bits.push_back(Sha256(entropy)[0]);  // at most 8 checksum bits are used
  // 16 bytes give (128 + 4) / 11 = 12 words and 32 bytes give (256 + 8) / 11 = 24, with no bits
  // left over.
  size_t words = (entropyBits + entropyBits / 32) / 11;
  std::string phrase;
  for (size_t w = 0; w < words; ++w) {
    int idx = 0;
    for (int k = 0; k < 11; ++k) {
      size_t pos = w * 11 + k;
      idx = idx << 1 | ((bits[pos / 8] >> (7 - pos % 8)) & 1);
    }
    if (w) phrase += ' ';
    phrase += list.words[idx];
  }
  OPENSSL_cleanse(bits.data(), bits.size());
  return phrase;
}

util::Result<std::string> Generate() {
  auto entropy = RandomBytes(16);
  if (!entropy) return util::Error::Wrap(entropy.error(), "generate entropy");
  auto phrase = EntropyToMnemonic(*entropy);
  // Wiped before the result is looked at, so the failing path clears it too.
  OPENSSL_cleanse(entropy->data(), entropy->size());
  if (!phrase) return util::Error::Wrap(phrase.error(), "generate mnemonic");
  return phrase;
}

bool IsValid(std::string_view phrase) { return MnemonicToEntropy(phrase).has_value(); }

util::Result<Bytes> MnemonicSeed(std::string_view phrase, std::string_view passphrase) {
  std::string salt = "mnemonic";
  salt += passphrase;
  // The 2048 here is the PBKDF2 round count and has nothing to do with the size of the word list.
  auto seed = Pbkdf2HmacSha512(AsBytes(phrase), AsBytes(salt), 2048, 64);
  OPENSSL_cleanse(salt.data(), salt.size());
  return seed;
}

util::Result<Bytes> DeriveKey(std::string_view phrase) {
  auto key = DeriveFromPhrase(phrase, kDataKeyLabel);
  // An invalid phrase is passed on unwrapped, so callers see the plain ErrInvalidMnemonic message;
  // other failures gain context.
  if (!key && !key.error().Is(ErrInvalidMnemonic)) return util::Error::Wrap(key.error(), "derive key");
  return key;
}

util::Result<Bytes> DeriveSigningKey(std::string_view phrase) {
  auto seed = DeriveFromPhrase(phrase, kSigningKeyLabel);
  if (!seed) {
    if (seed.error().Is(ErrInvalidMnemonic)) return seed.error();
    return util::Error::Wrap(seed.error(), "derive signing key");
  }
  // The HKDF output is not the signing key itself but the seed from which the Ed25519 key is made.
  // An empty result signals failure.
  Bytes key = SigningKeyFromSeed(*seed);
  OPENSSL_cleanse(seed->data(), seed->size());
  if (key.empty()) return util::Error::New("derive signing key: ed25519 key generation failed");
  return key;
}

}  // namespace lodestash::crypto
