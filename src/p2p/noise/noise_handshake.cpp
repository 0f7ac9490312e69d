/*
 * Runs the three-message XX exchange as a state machine around a running hash h_, a chaining key
 * ck_ and one handshake cipher cs_. Each Write method and the peer's matching Read method apply
 * the same MixHash and MixKey steps in the same order, so both ends reach the same keys; a
 * difference shows up as a failed tag. Expect guards every message by role and step_, and step_
 * moves on only once a message has fully succeeded. Split then derives the two transport ciphers,
 * and Finish hands them out with the identity that CheckRemotePayload accepted.
 */
#include "p2p/noise/noise_handshake.h"

#include <algorithm>

#include "p2p/noise/proto/noise.pb.h"

namespace lodestash::p2p {
namespace {

// Must stay 32 characters long: New uses the text unhashed as the first h_.
constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr size_t kDhLen = 32;
// Longer muxer lists are ignored, as other implementations do.
constexpr size_t kMaxMuxers = 100;

// Puts the detail behind the ErrNoiseHandshake text and keeps that error as the cause, so callers
// can match it with util::Is.
template <class... Args>
util::Error Fail(fmt::format_string<Args...> f, Args&&... args) {
  return util::Error::WithCause(fmt::format("{}: {}", ErrNoiseHandshake.Message(),
                                            fmt::format(f, std::forward<Args>(args)...)),
                                ErrNoiseHandshake);
}

// Builds the 24-byte prefix plus the 32-byte static key, 56 bytes in all. OwnPayload signs this
// and CheckRemotePayload verifies it, so both must go through here.
Bytes SignedData(ByteView staticPub) {
  Bytes msg = ToBytes(kNoiseSignaturePrefix);
  msg.insert(msg.end(), staticPub.begin(), staticPub.end());
  return msg;
}

}  // namespace

Bytes EncodeNoisePayload(const NoisePayload& p) {
  pb::NoiseHandshakePayload m;
  m.set_identity_key(std::string(AsString(p.identityKey)));
  m.set_identity_sig(std::string(AsString(p.identitySig)));
  // Calling mutable_extensions marks the field as present even if no muxer follows, so an empty
  // extension survives decoding and encoding again.
  if (p.hasExtensions || !p.streamMuxers.empty()) {
    auto* ext = m.mutable_extensions();
    for (const auto& mux : p.streamMuxers) ext->add_stream_muxers(mux);
  }
  std::string out = m.SerializeAsString();
  return ToBytes(out);
}

util::Result<NoisePayload> DecodeNoisePayload(ByteView data) {
  pb::NoiseHandshakePayload m;
  if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Fail("malformed handshake payload");
  }
  NoisePayload p;
  p.identityKey = ToBytes(m.identity_key());
  p.identitySig = ToBytes(m.identity_sig());
  p.hasExtensions = m.has_extensions();
  // A list that is too long is dropped whole, not cut: with 101 entries streamMuxers stays empty,
  // and the peer then counts as having listed none.
  if (m.has_extensions() && static_cast<size_t>(m.extensions().stream_muxers_size()) <= kMaxMuxers) {
    for (const auto& mux : m.extensions().stream_muxers()) p.streamMuxers.push_back(mux);
  }
  return p;
}

util::Result<NoiseHandshake> NoiseHandshake::New(NoiseConfig cfg) {
  // OwnPayload takes bytes 32 to 63 of this key as the public half, so the length has to be
  // settled here.
  if (cfg.identityKey.size() != 64) return Fail("identity key must be a 64-byte Ed25519 key");
  NoiseHandshake hs(std::move(cfg));
  if (hs.cfg_.staticKey) {
    hs.s_ = *hs.cfg_.staticKey;
  } else {
    LS_TRY(hs.s_, noise::GenerateKeypair());
  }
  if (hs.cfg_.ephemeralKey) {
    hs.e_ = *hs.cfg_.ephemeralKey;
  } else {
    LS_TRY(hs.e_, noise::GenerateKeypair());
  }
  // The name is exactly HASHLEN bytes, so it is h itself; the prologue is empty.
  hs.h_ = ToBytes(kProtocolName);
  // ck_ takes the bare name before the empty prologue is mixed in. That MixHash still changes h_,
  // so leaving it out would break agreement with the peer.
  hs.ck_ = hs.h_;
  hs.MixHash({});
  return hs;
}

void NoiseHandshake::MixHash(ByteView data) { h_ = noise::Sha256(h_, data); }

// The old ck_ feeds the derivation, so each new cipher key depends on all the DH results mixed in
// so far.
void NoiseHandshake::MixKey(ByteView ikm) {
  auto [ck, k] = noise::Hkdf2(ck_, ikm);
  ck_ = std::move(ck);
  cs_.SetKey(k);
}

util::Status NoiseHandshake::EncryptAndHash(ByteView plain, Bytes& out) {
  // `out` may already hold hashed parts, such as the 32 bytes of e_.pub in WriteMessage2. Hashing
  // from `start` covers just what this call appends, in the encrypted form the reader will hash
  // too.
  size_t start = out.size();
  if (cs_.HasKey()) {
    LS_TRY_STATUS(cs_.EncryptTo(h_, plain, out));
  } else {
    out.insert(out.end(), plain.begin(), plain.end());
  }
  MixHash(ByteView(out).subspan(start));
  return util::Ok();
}

util::Result<Bytes> NoiseHandshake::DecryptAndHash(ByteView data) {
  Bytes plain;
  if (cs_.HasKey()) {
    if (auto st = cs_.DecryptTo(h_, data, plain); !st) return Fail("{}", st.error());
  } else {
    plain.assign(data.begin(), data.end());
  }
  // Mixed in after decryption, because the sender used h_ as it stood before this field as
  // associated data.
  MixHash(data);
  return plain;
}

util::Result<Bytes> NoiseHandshake::Dh(const noise::Keypair& local, const Bytes& remotePub) {
  auto r = noise::Dh(local.priv, remotePub);
  if (!r) return Fail("{}", r.error());
  return r;
}

// Checks the role as well as the step, since both ends share the step names: Msg2 means writing
// for the responder and reading for the initiator.
util::Status NoiseHandshake::Expect(bool initiator, Step step) const {
  if (cfg_.initiator != initiator || step_ != step) return Fail("message out of order");
  return util::Ok();
}

Bytes NoiseHandshake::OwnPayload() const {
  if (cfg_.payloadForTest) return *cfg_.payloadForTest;
  NoisePayload p;
  p.identityKey = MarshalEd25519PublicKey(ByteView(cfg_.identityKey).subspan(32, 32));
  p.identitySig = Ed25519Sign(cfg_.identityKey, SignedData(s_.pub));
  p.hasExtensions = true;
  p.streamMuxers = cfg_.muxers;
  return EncodeNoisePayload(p);
}

// Needs rs_ to be set already, since the signature covers it. The remote fields are stored only
// after all checks pass.
util::Status NoiseHandshake::CheckRemotePayload(ByteView data) {
  LS_TRY(NoisePayload p, DecodeNoisePayload(data));
  auto key = UnmarshalPublicKey(p.identityKey);
  if (!key) return Fail("remote identity key: {}", key.error());
  if (key->type != KeyType::Ed25519) {
    return Fail("remote identity key type {} is not supported", static_cast<int>(key->type));
  }
  PeerId id = PeerId::FromPublicKey(*key);
  // The id is merely claimed at this point; the signature check below proves it. A mismatch
  // carries ErrPeerIdMismatch as its cause, so a dialler can tell a wrong peer from a broken
  // handshake.
  if (cfg_.expectedPeer && *cfg_.expectedPeer != id) {
    return util::Error::WithCause(
        fmt::format("{}: {}: expected {}, remote is {}", ErrNoiseHandshake.Message(),
                    ErrPeerIdMismatch.Message(), *cfg_.expectedPeer, id),
        ErrPeerIdMismatch);
  }
  if (!key->Verify(SignedData(rs_), p.identitySig)) {
    return Fail("invalid signature of the static key by {}", id);
  }
  remotePeer_ = std::move(id);
  remoteKey_ = std::move(*key);
  // Read before the list is moved away on the next line.
  remoteListedMuxers_ = !p.streamMuxers.empty();
  remoteMuxers_ = std::move(p.streamMuxers);
  return util::Ok();
}

util::Result<Bytes> NoiseHandshake::WriteMessage1() {
  LS_TRY_STATUS(Expect(true, Step::Msg1));
  Bytes out = e_.pub;
  MixHash(e_.pub);
  LS_TRY_STATUS(EncryptAndHash({}, out));  // empty payload, in clear
  step_ = Step::Msg2;
  return out;
}

util::Status NoiseHandshake::ReadMessage1(ByteView msg) {
  LS_TRY_STATUS(Expect(false, Step::Msg1));
  if (msg.size() < kDhLen) return Fail("message 1 is {} bytes, want at least 32", msg.size());
  re_.assign(msg.begin(), msg.begin() + kDhLen);
  MixHash(re_);
  // Any payload here is unauthenticated; it is hashed and otherwise ignored.
  LS_TRY(Bytes ignored, DecryptAndHash(msg.subspan(kDhLen)));
  step_ = Step::Msg2;
  return util::Ok();
}

// Layout: 32 bytes ephemeral key, 48 bytes static key with tag, then the payload with tag. The
// static key is encrypted under ee alone, the payload under ee and es.
util::Result<Bytes> NoiseHandshake::WriteMessage2() {
  LS_TRY_STATUS(Expect(false, Step::Msg2));
  Bytes out = e_.pub;
  MixHash(e_.pub);
  LS_TRY(Bytes ee, Dh(e_, re_));
  MixKey(ee);
  LS_TRY_STATUS(EncryptAndHash(s_.pub, out));
  LS_TRY(Bytes es, Dh(s_, re_));
  MixKey(es);
  LS_TRY_STATUS(EncryptAndHash(OwnPayload(), out));
  step_ = Step::Msg3;
  return out;
}

util::Status NoiseHandshake::ReadMessage2(ByteView msg) {
  LS_TRY_STATUS(Expect(true, Step::Msg2));
  // The minimum is 32 + 32 + 2 * 16 = 96 bytes, which is a message with an empty payload.
  if (msg.size() < kDhLen + kDhLen + 2 * noise::kTagLen) {
    return Fail("message 2 is {} bytes, too short", msg.size());
  }
  re_.assign(msg.begin(), msg.begin() + kDhLen);
  MixHash(re_);
  LS_TRY(Bytes ee, Dh(e_, re_));
  MixKey(ee);
  LS_TRY(rs_, DecryptAndHash(msg.subspan(kDhLen, kDhLen + noise::kTagLen)));
  // Gives the same secret as the responder's Dh(s_, re_), from the opposite halves of the two key
  // pairs.
  LS_TRY(Bytes es, Dh(e_, rs_));
  MixKey(es);
  LS_TRY(Bytes payload, DecryptAndHash(msg.subspan(2 * kDhLen + noise::kTagLen)));
  // step_ moves on only after this, so WriteMessage3 cannot send our own identity to a peer that
  // failed the check.
  LS_TRY_STATUS(CheckRemotePayload(payload));
  step_ = Step::Msg3;
  return util::Ok();
}

util::Result<Bytes> NoiseHandshake::WriteMessage3() {
  LS_TRY_STATUS(Expect(true, Step::Msg3));
  Bytes out;
  // No MixKey has run since the payload of message 2, so this continues with the same key and its
  // counter.
  LS_TRY_STATUS(EncryptAndHash(s_.pub, out));
  LS_TRY(Bytes se, Dh(s_, re_));
  MixKey(se);
  LS_TRY_STATUS(EncryptAndHash(OwnPayload(), out));
  Split();
  return out;
}

util::Status NoiseHandshake::ReadMessage3(ByteView msg) {
  LS_TRY_STATUS(Expect(false, Step::Msg3));
  if (msg.size() < kDhLen + 2 * noise::kTagLen) {
    return Fail("message 3 is {} bytes, too short", msg.size());
  }
  LS_TRY(rs_, DecryptAndHash(msg.first(kDhLen + noise::kTagLen)));
  LS_TRY(Bytes se, Dh(e_, rs_));
  MixKey(se);
  LS_TRY(Bytes payload, DecryptAndHash(msg.subspan(kDhLen + noise::kTagLen)));
  LS_TRY_STATUS(CheckRemotePayload(payload));
  Split();
  return util::Ok();
}

void NoiseHandshake::Split() {
  auto [k1, k2] = noise::Hkdf2(ck_, {});
  c1_.SetKey(k1);
  c2_.SetKey(k2);
  step_ = Step::Done;
}

// Call it once: the ciphers are moved out, while the identity and h_ are copied.
util::Result<NoiseResult> NoiseHandshake::Finish() {
  if (!Complete()) return Fail("handshake not complete");
  NoiseResult r;
  // k1 protects initiator -> responder, k2 the other direction.
  r.send = std::move(cfg_.initiator ? c1_ : c2_);
  r.recv = std::move(cfg_.initiator ? c2_ : c1_);
  r.remotePeer = remotePeer_;
  r.remoteKey = remoteKey_;
  r.handshakeHash = h_;
  // Both sides listed muxers: take the initiator's first choice that the
  // responder also offers, which both ends compute the same way.
  if (remoteListedMuxers_ && !cfg_.muxers.empty()) {
    const auto& initiatorList = cfg_.initiator ? cfg_.muxers : remoteMuxers_;
    const auto& responderList = cfg_.initiator ? remoteMuxers_ : cfg_.muxers;
    for (const auto& m : initiatorList) {
      if (std::find(responderList.begin(), responderList.end(), m) != responderList.end()) {
        r.muxer = m;
        break;
      }
    }
  }
  return r;
}

}  // namespace lodestash::p2p
