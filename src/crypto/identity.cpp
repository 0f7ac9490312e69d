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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::ErrnoError(errno);
  Bytes out;
  uint8_t buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return util::ErrnoError(e);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (out.size() > kMaxIdentityFile) {
      ::close(fd);
      return util::Errorf("file is larger than {} bytes", kMaxIdentityFile);
    }
  }
  ::close(fd);
  return out;
}

// Publishes data as path without ever replacing an existing file: the bytes
// go to "<path>.tmp", are synced, and are then hard-linked to the final name
// (which fails if the name exists, unlike rename), so a crash leaves either
// no identity or a complete one. Answers EEXIST through IsErrno when another
// process created the file first.
util::Status CreateFileAtomic(const std::filesystem::path& path, ByteView data) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return util::ErrnoError(errno);
  util::Status st = util::WriteAll(fd, data);
  if (st && ::fsync(fd) != 0) st = util::ErrnoError(errno);
  if (::close(fd) != 0 && st) st = util::ErrnoError(errno);
  if (st && ::link(tmp.c_str(), path.c_str()) != 0) st = util::ErrnoError(errno);
  ::unlink(tmp.c_str());
  if (!st) return st;
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return util::Ok();
}

util::Result<Bytes> LoadExisting(const Bytes& data) {
  auto key = UnmarshalPrivateKey(data);
  if (!key) return util::Error::Wrap(key.error(), "unmarshal identity key");
  return key;
}

}  // namespace

Bytes MarshalPrivateKey(ByteView privateKey64) {
  Bytes out(sizeof kEd25519Prefix + privateKey64.size());
  std::copy(std::begin(kEd25519Prefix), std::end(kEd25519Prefix), out.begin());
  std::copy(privateKey64.begin(), privateKey64.end(), out.begin() + sizeof kEd25519Prefix);
  return out;
}

util::Result<Bytes> UnmarshalPrivateKey(ByteView encoded) {
  if (encoded.size() < 2 || encoded[0] != 0x08) return util::Error::New("not a private key message");
  if (encoded[1] != 0x01) return util::Errorf("unsupported key type {}", encoded[1]);
  Bytes key;
  if (encoded.size() == 4 + kEd25519PrivateKeySize && StartsWith(encoded, kEd25519Prefix)) {
    key.assign(encoded.begin() + 4, encoded.end());
  } else if (encoded.size() == 4 + 96 && StartsWith(encoded, kEd25519LegacyPrefix)) {
    ByteView body = encoded.subspan(4);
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
  if (!util::IsErrno(data.error(), ENOENT)) {
    return util::Error::Wrap(data.error(), "read identity key");
  }

  auto key = NewSigningKey();
  if (!key) return util::Error::Wrap(key.error(), "generate identity key");
  Bytes encoded = MarshalPrivateKey(*key);
  if (auto st = util::MakeDirs(dataDir, 0700); !st) return util::Error::Wrap(st.error(), "create instance dir");
  util::Status st = CreateFileAtomic(path, encoded);
  OPENSSL_cleanse(encoded.data(), encoded.size());
  if (!st) {
    OPENSSL_cleanse(key->data(), key->size());
    // Someone created the file between our read and our link: theirs wins.
    if (util::IsErrno(st.error(), EEXIST)) {
      auto again = ReadSmallFile(path);
      if (!again) return util::Error::Wrap(again.error(), "read identity key");
      return LoadExisting(*again);
    }
    return util::Error::Wrap(st.error(), "write identity key");
  }
  return key;
}

}  // namespace lodestash::crypto
