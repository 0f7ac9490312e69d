// Signed envelopes: a typed payload signed with a peer's identity key, as
// carried by relay reservation vouchers and signed peer records. The
// signature covers
//   uvarint(len(domain)) || domain || uvarint(len(type)) || type ||
//   uvarint(len(payload)) || payload
// so a signature made for one domain never passes for another.
#pragma once

#include <string_view>

#include "p2p/core/keys.h"
#include "p2p/core/peer_id.h"
#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p {

// The most an envelope may take; larger ones are refused unread.
inline constexpr size_t kMaxEnvelopeSize = 4096;

struct Envelope {
  PublicKey key;
  Bytes payloadType;
  Bytes payload;
  PeerId Signer() const { return PeerId::FromPublicKey(key); }
};

// Signs `payload` with the 64-byte Ed25519 key and encodes the envelope.
Bytes SealEnvelope(ByteView identityKey, std::string_view domain, ByteView payloadType,
                   ByteView payload);

// Decodes an envelope and checks its signature for `domain` and that its
// payload type is `payloadType`. Errors: "malformed envelope", "envelope too
// large", "envelope: wrong payload type", "envelope: bad signature" (also
// for key types this host cannot verify).
util::Result<Envelope> OpenEnvelope(ByteView data, std::string_view domain, ByteView payloadType);

}  // namespace lodestash::p2p
