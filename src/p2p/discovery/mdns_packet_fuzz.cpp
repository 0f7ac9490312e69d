// Fuzz target: one multicast DNS datagram as any host on the link can send
// it, handled the way the mDNS service handles it: decoded, then answered
// when it is a query or mined for peers when it is a response.
//
// Checked besides not crashing: whatever decodes and encodes again decodes
// to a message that encodes to the same bytes; peers taken from a response
// are never this host, have addresses, and at most the per-peer cap of them.
#include <cstdlib>

#include "p2p/discovery/mdns_records.h"

namespace {

using namespace lodestash;
using namespace lodestash::p2p;

void check(bool ok) {
  if (!ok) std::abort();
}

const mdns::Self& self() {
  static const mdns::Self* s = [] {
    auto* out = new mdns::Self;
    out->peerName = "q7x2k9m4p1w8z3v6b5n0c2l4j7h9g1f3";
    out->id = PeerId::FromEd25519(Bytes(32, 7));
    for (const char* a : {"/ip4/192.168.1.20/tcp/4001", "/ip6/fe80::1/tcp/4001",
                          "/ip4/10.0.0.5/udp/4001/quic-v1"}) {
      if (auto m = Multiaddr::Parse(a)) out->addrs.push_back(*m);
    }
    return out;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = dns::Decode(ByteView(data, size));
  if (!msg) return 0;

  if (auto enc = dns::Encode(*msg)) {
    auto again = dns::Decode(*enc);
    check(again.ok());
    auto enc2 = dns::Encode(*again);
    check(enc2.ok() && *enc2 == *enc);
  }

  if (!msg->IsResponse()) {
    if (auto resp = mdns::BuildResponse(*msg, self())) {
      check(resp->message.IsResponse() && !resp->message.answers.empty());
      (void)dns::Encode(resp->message);
    }
    return 0;
  }
  for (const auto& peer : mdns::ExtractPeers(*msg, self().id)) {
    check(!(peer.id == self().id));
    check(!peer.addrs.empty() && peer.addrs.size() <= mdns::kMaxAddrsPerPeer);
  }
  return 0;
}
