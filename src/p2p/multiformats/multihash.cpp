/*
 * Builds and reads digests prefixed with their function code and length. DecodeMultihash is
 * ReadMultihash plus the demand that nothing follows. The views they return point into the
 * caller's buffer, which must outlive them.
 */
#include "p2p/multiformats/multihash.h"

#include <openssl/evp.h>

#include "p2p/multiformats/varint.h"

namespace lodestash::p2p {

Bytes Sha256Digest(ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Bytes MultihashIdentity(ByteView data) {
  Bytes out;
  AppendUvarint(out, kMultihashIdentity);
  AppendUvarint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes MultihashSha256(ByteView data) {
  // Both prefix values are below 0x80, so each is already its own one-byte varint.
  Bytes out{static_cast<uint8_t>(kMultihashSha256), 32};
  Bytes d = Sha256Digest(data);
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

util::Result<MultihashView> ReadMultihash(ByteView in) {
  ByteReader r(in);
  auto code = r.Uvarint();
  if (!code) return util::Wrapf(code.error(), "multihash code");
  auto len = r.Uvarint();
  if (!len) return util::Wrapf(len.error(), "multihash length");
  // Shorter digests pass, so a caller that needs all 32 bytes must check the size, as Cid::Parse
  // does.
  if (*code == kMultihashSha256 && *len > 32) {
    return util::Errorf("multihash: sha2-256 digest of {} bytes", *len);
  }
  auto digest = r.Take(*len);
  if (!digest) return util::Wrapf(digest.error(), "multihash digest");
  // What the reader consumed is the multihash's length: for 00 03 61 62 63 ff it is 6 - 1 = 5.
  return MultihashView{*code, *digest, in.size() - r.Remaining()};
}

util::Result<MultihashView> DecodeMultihash(ByteView in) {
  LS_TRY(auto mh, ReadMultihash(in));
  if (mh.length != in.size()) {
    return util::Errorf("multihash: {} trailing bytes", in.size() - mh.length);
  }
  return mh;
}

}  // namespace lodestash::p2p
