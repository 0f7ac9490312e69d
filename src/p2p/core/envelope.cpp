/*
 * Seals a payload under an Ed25519 identity key and opens such envelopes again. Both directions
 * rebuild the signed bytes through one helper, so changing its layout makes envelopes sealed
 * earlier fail to verify.
 */
#include "p2p/core/envelope.h"

#include "p2p/core/proto/envelope.pb.h"
#include "p2p/multiformats/varint.h"

namespace lodestash::p2p {

namespace {

Bytes SignedBytes(std::string_view domain, ByteView type, ByteView payload) {
  Bytes out;
  // The length prefixes fix the field borders: "ab","c" becomes 2ab1c and "a","bc" becomes 1a2bc,
  // which would otherwise both be abc.
  auto add = [&out](ByteView part) {
    AppendUvarint(out, part.size());
    out.insert(out.end(), part.begin(), part.end());
  };
  add(AsBytes(domain));
  add(type);
  add(payload);
  return out;
}

}  // namespace

Bytes SealEnvelope(ByteView identityKey, std::string_view domain, ByteView payloadType,
                   ByteView payload) {
  Bytes pub = Ed25519PublicFromPrivate(identityKey);
  Bytes sig = Ed25519Sign(identityKey, SignedBytes(domain, payloadType, payload));
  pb::Envelope m;
  Bytes key = MarshalEd25519PublicKey(pub);
  m.set_public_key(std::string(AsString(key)));
  m.set_payload_type(std::string(AsString(payloadType)));
  m.set_payload(std::string(AsString(payload)));
  m.set_signature(std::string(AsString(sig)));
  return ToBytes(m.SerializeAsString());
}

util::Result<Envelope> OpenEnvelope(ByteView data, std::string_view domain, ByteView payloadType) {
  // Checked before parsing, which also keeps the cast to int below lossless.
  if (data.size() > kMaxEnvelopeSize) return util::Error::New("envelope too large");
  pb::Envelope m;
  if (!m.ParseFromArray(data.data(), static_cast<int>(data.size())) || !m.has_public_key() ||
      !m.has_payload_type() || !m.has_signature()) {
    return util::Error::New("malformed envelope");
  }
  auto key = UnmarshalPublicKey(AsBytes(m.public_key()));
  if (!key) return util::Error::Wrap(key.error(), "malformed envelope");
  Envelope env;
  env.key = std::move(*key);
  env.payloadType = ToBytes(m.payload_type());
  env.payload = ToBytes(m.payload());
  if (env.payloadType != Bytes(payloadType.begin(), payloadType.end())) {
    return util::Error::New("envelope: wrong payload type");
  }
  // The domain is not carried in the envelope, so a caller passing another one than the sealer
  // used ends here. Success proves only that the holder of the enclosed key signed; whether that
  // signer is the expected one is left to the caller.
  if (!env.key.Verify(SignedBytes(domain, env.payloadType, env.payload), AsBytes(m.signature()))) {
    return util::Error::New("envelope: bad signature");
  }
  return env;
}

}  // namespace lodestash::p2p
