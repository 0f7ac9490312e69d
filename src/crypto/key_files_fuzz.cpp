// Fuzz target: the key material a box reads back from its data directory or
// from its owner: the identity key file, the wrapped master and signing keys
// of the configuration, encrypted blobs, and the recovery phrase. The first
// input byte picks the reader; the rest is its input.
//
// The key-encryption key is derived once (scrypt is far too slow to run per
// input); what follows the derivation runs on every input.
//
// Checked besides not crashing: an identity key that loads writes back to the
// same 68 bytes; keys sealed under the key-encryption key open to exactly
// what was sealed (the master key only when it is 32 bytes, the signing key
// only when it is a consistent Ed25519 key); entropy turned into a phrase
// gives a valid phrase.
#include <cstdlib>

#include "crypto/cryptostore.h"
#include "crypto/ed25519.h"
#include "crypto/identity.h"
#include "crypto/keywrap.h"
#include "crypto/mnemonic.h"

namespace {

using namespace lodestash;
using namespace lodestash::crypto;

void check(bool ok) {
  if (!ok) std::abort();
}

const Bytes& kek() {
  static const Bytes k = DeriveKeyEncryptionKey("fuzz", Bytes(kSaltSize, 9)).value();
  return k;
}

// in split in two at a place its first byte picks.
std::pair<ByteView, ByteView> split(ByteView in) {
  if (in.empty()) return {in, in};
  size_t at = std::min<size_t>(in[0], in.size() - 1);
  return {in.subspan(1, at), in.subspan(1 + at)};
}

void identityFile(ByteView in) {
  auto key = UnmarshalPrivateKey(in);
  if (!key) return;
  check(key->size() == kEd25519PrivateKeySize && IsValidSigningKey(*key));
  Bytes file = MarshalPrivateKey(*key);
  auto again = UnmarshalPrivateKey(file);
  check(again.ok() && *again == *key);
  if (in.size() == file.size()) check(Bytes(in.begin(), in.end()) == file);
}

void wrappedBlobs(ByteView in) {
  auto [master, signing] = split(in);
  auto keys = UnwrapKeysWith(kek(), master, signing);
  if (keys) check(keys->masterKey.size() == kKeySize);
}

void sealedKeys(ByteView in) {
  auto [master, signing] = split(in);
  Bytes wm = Encrypt(kek(), master).value();
  Bytes ws = Encrypt(kek(), signing).value();
  check(wm.size() == master.size() + kBlobOverhead);
  auto keys = UnwrapKeysWith(kek(), wm, ws);
  if (master.size() != kKeySize) {
    check(!keys.ok());
    return;
  }
  check(keys.ok() && keys->masterKey == Bytes(master.begin(), master.end()));
  if (IsValidSigningKey(signing)) {
    check(keys->signingKey && *keys->signingKey == Bytes(signing.begin(), signing.end()));
  } else {
    check(!keys->signingKey);
  }
}

void blobUnderAnyKey(ByteView in) {
  auto [key, blob] = split(in);
  auto plain = Decrypt(key, blob);
  check(!plain.ok());  // nothing authenticates under a key no one sealed with
}

void phrase(ByteView in) {
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  (void)IsValid(text);
  if (in.size() >= 16 && in.size() <= 32 && in.size() % 4 == 0) {
    auto words = EntropyToMnemonic(in);
    check(words.ok() && IsValid(*words));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      identityFile(in);
      break;
    case 1:
      wrappedBlobs(in);
      break;
    case 2:
      sealedKeys(in);
      break;
    case 3:
      blobUnderAnyKey(in);
      break;
    case 4:
      phrase(in);
      break;
  }
  return 0;
}
