// Root index records for the client's tests: records built and signed as a
// box builds them (or forged), and a host that answers root index fetches
// with a fixed record, for records a real provider refuses to hold (a bad
// signature, another key).
//
//   auto rec = MakeRootIndexRecord(6, "[]", masterKey, otherSignKey);
//   ServeRootIndex(*net->peers[1].host, AsFetchResponse(rec));
#pragma once

#include <string_view>

#include "crypto/cryptostore.h"
#include "crypto/ed25519.h"
#include "p2p/host/host.h"
#include "protocol/framing.h"
#include "protocol/messages.h"

namespace lodestash::client::testing {

// plaintext encrypted under key, numbered seq and signed with signKey (whose
// public half is the record's key).
inline protocol::RootIndexStoreRequest MakeRootIndexRecord(uint64_t seq, std::string_view plaintext,
                                                           ByteView key, ByteView signKey) {
  protocol::RootIndexStoreRequest r;
  r.PubKey = crypto::PublicKeyOf(signKey);
  r.Sequence = seq;
  r.Payload = *crypto::Encrypt(key, AsBytes(plaintext));
  r.Signature = crypto::Sign(signKey, protocol::RootIndexSignedMessage(seq, r.Payload));
  return r;
}

inline protocol::RootIndexFetchResponse AsFetchResponse(const protocol::RootIndexStoreRequest& r) {
  protocol::RootIndexFetchResponse f;
  f.Found = true;
  f.Sequence = r.Sequence;
  f.Payload = r.Payload;
  f.Signature = r.Signature;
  return f;
}

// Replaces the host's root index fetch handler with one that answers every
// request with `resp`, whatever key it asks for.
inline void ServeRootIndex(p2p::Host& h, protocol::RootIndexFetchResponse resp) {
  h.SetStreamHandler(protocol::kProtocolRootIndexFetch,
                     [resp](const util::Context& ctx, p2p::StreamPtr s) {
                       protocol::RootIndexFetchRequest req;
                       if (!protocol::ReadRequest(ctx, *s, &req)) return s->Reset();
                       (void)protocol::WriteResponse(ctx, *s, resp);
                     });
}

}  // namespace lodestash::client::testing
