// The Noise XX handshake of libp2p's "/noise" security protocol, as a state
// machine without I/O: the caller moves the three messages (each framed as
// uint16_be length || message on the wire) and gets the transport ciphers.
//
//   -> e
//   <- e, ee, s, es        + payload (identity key, signature, muxers)
//   -> s, se               + payload
//
// The payload proves the identity: an Ed25519 signature by the identity key
// over "noise-libp2p-static-key:" || the Noise static key. Both sides list
// their stream multiplexers; when both lists share one the muxer is chosen
// here and the multistream-select round for it is skipped.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "p2p/core/conn.h"
#include "p2p/core/keys.h"
#include "p2p/noise/noise_crypto.h"
#include "p2p/core/peer_id.h"
#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p {

inline constexpr std::string_view kNoiseProtocol = "/noise";
inline constexpr std::string_view kNoiseSignaturePrefix = "noise-libp2p-static-key:";
// Largest Noise message, handshake or transport.
inline constexpr size_t kNoiseMaxMessage = 65535;

inline const util::Error ErrNoiseHandshake = util::Error::New("noise handshake failed");

// The libp2p handshake payload (NoiseHandshakePayload).
struct NoisePayload {
  Bytes identityKey;  // PublicKey protobuf
  Bytes identitySig;
  bool hasExtensions = false;
  std::vector<std::string> streamMuxers;
};
Bytes EncodeNoisePayload(const NoisePayload& p);
util::Result<NoisePayload> DecodeNoisePayload(ByteView data);

struct NoiseConfig {
  bool initiator = false;
  // 64-byte Ed25519 identity key (seed || public key).
  Bytes identityKey;
  // Noise static and ephemeral X25519 keys; generated when unset (only
  // known-answer tests fix them).
  std::optional<noise::Keypair> staticKey;
  std::optional<noise::Keypair> ephemeralKey;
  // Muxers offered in the payload, in preference order.
  std::vector<std::string> muxers = {std::string(kYamuxProtocol)};
  // When dialling a known peer, the identity the remote must prove.
  std::optional<PeerId> expectedPeer;
  // Tests only: sent instead of the signed payload, to exercise the checks
  // of the receiving side.
  std::optional<Bytes> payloadForTest;
};

// What a completed handshake yields.
struct NoiseResult {
  noise::CipherState send, recv;
  PeerId remotePeer;
  PublicKey remoteKey;
  // Set when both sides listed muxers and share one: use it directly.
  std::optional<std::string> muxer;
  Bytes handshakeHash;
};

class NoiseHandshake {
 public:
  static util::Result<NoiseHandshake> New(NoiseConfig cfg);

  // Initiator: message 1, then read 2, then message 3.
  util::Result<Bytes> WriteMessage1();
  util::Status ReadMessage2(ByteView msg);
  util::Result<Bytes> WriteMessage3();
  // Responder: read 1, then message 2, then read 3.
  util::Status ReadMessage1(ByteView msg);
  util::Result<Bytes> WriteMessage2();
  util::Status ReadMessage3(ByteView msg);

  bool Complete() const { return step_ == Step::Done; }
  // The transport ciphers and the remote's identity; valid once Complete().
  // Moves the ciphers out.
  util::Result<NoiseResult> Finish();

  // Chaining key and handshake hash, for known-answer tests.
  const Bytes& ChainingKey() const { return ck_; }
  const Bytes& HandshakeHash() const { return h_; }

 private:
  enum class Step { Msg1, Msg2, Msg3, Done };
  explicit NoiseHandshake(NoiseConfig cfg) : cfg_(std::move(cfg)) {}

  void MixHash(ByteView data);
  void MixKey(ByteView ikm);
  util::Status EncryptAndHash(ByteView plain, Bytes& out);
  util::Result<Bytes> DecryptAndHash(ByteView data);
  util::Result<Bytes> Dh(const noise::Keypair& local, const Bytes& remotePub);
  Bytes OwnPayload() const;
  util::Status CheckRemotePayload(ByteView payload);
  void Split();
  util::Status Expect(bool initiator, Step step) const;

  NoiseConfig cfg_;
  Step step_ = Step::Msg1;
  Bytes h_, ck_;
  noise::CipherState cs_;
  noise::Keypair s_, e_;
  Bytes rs_, re_;
  noise::CipherState c1_, c2_;
  PeerId remotePeer_;
  PublicKey remoteKey_;
  bool remoteListedMuxers_ = false;
  std::vector<std::string> remoteMuxers_;
};

}  // namespace lodestash::p2p
