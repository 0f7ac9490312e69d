/*
 * Converts content identifiers between the Cid value, its binary form and its text. Parse strips
 * the multibase prefix and passes the decoded bytes to FromBytes, which reads version and codec
 * and needs one multihash to fill the rest; ToString goes back through ToBytes. Version 0 branches
 * off in both directions, since it has no prefix, version or codec of its own.
 */
#include "p2p/multiformats/cid.h"

#include "p2p/multiformats/base32.h"
#include "p2p/multiformats/base58.h"
#include "p2p/multiformats/multihash.h"
#include "p2p/multiformats/varint.h"

namespace lodestash::p2p {

Cid Cid::RawSha256(ByteView data) { return Cid(kCodecRaw, MultihashSha256(data)); }

util::Result<Cid> Cid::FromBytes(ByteView bin) {
  ByteReader r(bin);
  auto version = r.Uvarint();
  if (!version) return util::Wrapf(version.error(), "cid version");
  // A bare sha2-256 multihash begins with 0x12 where CIDv1 has its version, so 18 here gets a more
  // telling error than "unsupported version".
  if (*version == kMultihashSha256) {
    return util::Error::New("cid: a CIDv0 multihash cannot be read as CIDv1");
  }
  if (*version != 1) return util::Errorf("cid: unsupported version {}", *version);
  auto codec = r.Uvarint();
  if (!codec) return util::Wrapf(codec.error(), "cid codec");
  // Rest() does not move the cursor, so the bytes validated here are the ones copied below.
  auto mh = DecodeMultihash(r.Rest());
  if (!mh) return util::Wrapf(mh.error(), "cid");
  ByteView rest = r.Rest();
  return Cid(*codec, Bytes(rest.begin(), rest.end()));
}

util::Result<Cid> Cid::Parse(std::string_view text) {
  if (text.size() == 46 && text.starts_with("Qm")) {
    auto mh = Base58Decode(text);
    if (!mh) return util::Wrapf(mh.error(), "cid");
    auto view = DecodeMultihash(*mh);
    if (!view || view->code != kMultihashSha256 || view->digest.size() != 32) {
      return util::Error::New("cid: CIDv0 must be a sha2-256 multihash");
    }
    // The decoded view points into *mh, so its checks must come before this move.
    Cid c(kCodecDagPb, std::move(*mh));
    c.version_ = 0;
    return c;
  }
  if (text.empty()) return util::Error::New("cid: empty text");
  util::Result<Bytes> bin = util::Error::New("");
  switch (text[0]) {
    case 'b':
    case 'B':
      bin = Base32Decode(text.substr(1));
      break;
    case 'z':
      bin = Base58Decode(text.substr(1));
      break;
    default:
      return util::Errorf("cid: unsupported multibase prefix '{}'", text[0]);
  }
  if (!bin) return util::Wrapf(bin.error(), "cid");
  return FromBytes(*bin);
}

Bytes Cid::ToBytes() const {
  if (version_ == 0) return multihash_;
  Bytes out;
  AppendUvarint(out, 1);
  AppendUvarint(out, codec_);
  out.insert(out.end(), multihash_.begin(), multihash_.end());
  return out;
}

std::string Cid::ToString() const {
  if (version_ == 0) return Base58Encode(multihash_);
  return "b" + Base32Encode(ToBytes());
}

}  // namespace lodestash::p2p
