#include "selfupdate/release_keys.h"

#include "crypto/ed25519.h"
#include "util/hex.h"

#ifndef LODESTASH_RELEASE_PUBKEYS
#define LODESTASH_RELEASE_PUBKEYS ""
#endif

namespace lodestash::selfupdate {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::vector<Bytes>> ParseReleaseKeys(std::string_view list) {
  std::vector<Bytes> keys;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of(";, \t\r\n", i);
    if (end == std::string_view::npos) end = list.size();
    std::string_view word = list.substr(i, end - i);
    i = end + 1;
    if (word.empty()) continue;
    if (word.size() != 2 * crypto::kEd25519PublicKeySize) return std::nullopt;
    auto key = util::HexDecode(word);
    if (!key) return std::nullopt;
    keys.push_back(std::move(*key));
  }
  return keys;
}

const std::vector<Bytes>& BuildReleaseKeys() {
  // CMake checks the setting's form, so a parse failure cannot happen in a
  // build that configured; it would leave the list empty (updates refused).
  static const std::vector<Bytes> keys =
      ParseReleaseKeys(LODESTASH_RELEASE_PUBKEYS).value_or(std::vector<Bytes>{});
  return keys;
}

std::optional<Bytes> ParseSignatureFile(std::string_view file) {
  if (file.size() == crypto::kEd25519SignatureSize) {
    // 64 bytes that happen to be hex text are still read as raw bytes: a hex
    // signature is 128 characters, so the two forms never collide.
    return Bytes(file.begin(), file.end());
  }
  std::string_view text = trim(file);
  if (text.size() != 2 * crypto::kEd25519SignatureSize) return std::nullopt;
  return util::HexDecode(text);
}

bool VerifyRelease(const std::vector<Bytes>& keys, ByteView archive, ByteView signature) {
  for (const auto& key : keys) {
    if (crypto::Verify(key, archive, signature)) return true;
  }
  return false;
}

}  // namespace lodestash::selfupdate
