/*
 * Encodes, decodes and persists the peer identity key. LoadOrCreate reads the key file first and
 * generates a key only when the file is absent; whatever is read back goes through
 * UnmarshalPrivateKey, which checks the framing and then that the public half belongs to the seed.
 * Creation relies on a file operation that fails if the name is already taken, so processes
 * starting together settle on one key.
 */
#include "crypto/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "crypto/ed25519.h"
#include "util/atomic_file.h"

namespace lodestash::crypto {
namespace {

constexpr uint8_t kEd25519Prefix[] = {0x08, 0x01, 0x12, 0x40};
constexpr uint8_t kEd25519LegacyPrefix[] = {0x08, 0x01, 0x12, 0x60};
// The identity file is 68 bytes; anything much larger is not ours and is
// not read into memory.
constexpr size_t kMaxIdentityFile = 4096;

bool StartsWith(ByteView b, ByteView prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

// Reads the whole file. ENOENT is reported through IsErrno.
util::Result<Bytes> ReadSmallFile(const std::filesystem::path& path) {
  LS_TRY(std::string text, util::ReadFile(path, kMaxIdentityFile));
  return Bytes(text.begin(), text.end());
}

util::Result<Bytes> LoadExisting(const Bytes& data) {
  auto key = UnmarshalPrivateKey(data);
  if (!key) return util::Error::Wrap(key.error(), "unmarshal identity key");
  return key;
}

}  // namespace

// The prefix is fixed and the input length is not checked, so callers must pass exactly 64 bytes:
// 4 + 64 gives the 68-byte file.
Bytes MarshalPrivateKey(ByteView privateKey64) {
  Bytes out(sizeof kEd25519Prefix + privateKey64.size());
  std::copy(std::begin(kEd25519Prefix), std::end(kEd25519Prefix), out.begin());
  std::copy(privateKey64.begin(), privateKey64.end(), out.begin() + sizeof kEd25519Prefix);
  return out;
}

util::Result<Bytes> UnmarshalPrivateKey(ByteView encoded) {
  if (encoded.size() < 2 || encoded[0] != 0x08) return util::Error::New("not a private key message");
  // Tested before the length, so a key of another type is reported as such and not as a bad
  // encoding.
  if (encoded[1] != 0x01) return util::Errorf("unsupported key type {}", encoded[1]);
  Bytes key;
  if (encoded.size() == 4 + kEd25519PrivateKeySize && StartsWith(encoded, kEd25519Prefix)) {
    key.assign(encoded.begin() + 4, encoded.end());
  } else if (encoded.size() == 4 + 96 && StartsWith(encoded, kEd25519LegacyPrefix)) {
    ByteView body = encoded.subspan(4);
    // The body is seed (0-31), public key (32-63) and its copy (64-95). Once the copies agree, the
    // first 64 bytes are the current form.
    if (!std::equal(body.begin() + 32, body.begin() + 64, body.begin() + 64)) {
      return util::Error::New("ed25519 key has two different public keys");
    }
    key.assign(body.begin(), body.begin() + kEd25519PrivateKeySize);
  } else {
    return util::Errorf("bad ed25519 private key encoding ({} bytes)", encoded.size());
  }
  if (!IsValidSigningKey(key)) {
    OPENSSL_cleanse(key.data(), key.size());
    return util::Error::New("ed25519 public key does not match private key");
  }
  return key;
}

util::Result<Bytes> LoadOrCreate(const std::filesystem::path& dataDir) {
  std::filesystem::path path = dataDir / kIdentityFileName;
  auto data = ReadSmallFile(path);
  if (data) return LoadExisting(*data);
  // Only a missing file may lead to a new key. Any other read error could hide an existing
  // identity, so it is returned.
  if (!util::IsErrno(data.error(), ENOENT)) {
    return util::Error::Wrap(data.error(), "read identity key");
  }

  auto key = NewSigningKey();
  if (!key) return util::Error::Wrap(key.error(), "generate identity key");
  Bytes encoded = MarshalPrivateKey(*key);
  if (auto st = util::MakeDirs(dataDir, 0700); !st) return util::Error::Wrap(st.error(), "create instance dir");
  util::Status st = util::CreateFileAtomic(path, encoded);
  // Wiped before the status is looked at, so success and failure both clear the encoded copy.
  OPENSSL_cleanse(encoded.data(), encoded.size());
  if (!st) {
    OPENSSL_cleanse(key->data(), key->size());
    // Someone created the file between our read and our link: theirs wins.
    if (util::IsErrno(st.error(), EEXIST)) {
      auto again = ReadSmallFile(path);
      if (!again) return util::Error::Wrap(again.error(), "read identity key");
      // Returning the winner's key, not the one generated here, keeps this process in step with
      // what is on disk.
      return LoadExisting(*again);
    }
    return util::Error::Wrap(st.error(), "write identity key");
  }
  return key;
}

}  // namespace lodestash::crypto
