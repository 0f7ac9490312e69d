// Fuzz target: relay v2 messages and vouchers as a remote peer sends them.
// The first byte picks the decoder (hop, stop, voucher); the rest is its
// input. Checked besides not crashing: what decodes stays within the
// address bound and encodes to a message that decodes to the same bytes
// again.
#include <cstdlib>

#include "p2p/relay/relay_message.h"

namespace {

using namespace lodestash;
using namespace lodestash::p2p;
using namespace lodestash::p2p::relay;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Msg>
void RoundTrip(const Msg& m, Bytes (*encode)(const Msg&), util::Result<Msg> (*decode)(ByteView)) {
  if (m.peer) check(m.peer->addrs.size() <= kMaxRelayAddrs);
  Bytes once = encode(m);
  auto again = decode(once);
  check(again.ok());
  check(encode(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto m = DecodeHop(in); m.ok()) {
        if (m->reservation) check(m->reservation->addrs.size() <= kMaxRelayAddrs);
        RoundTrip<HopMessage>(*m, EncodeHop, DecodeHop);
      }
      break;
    case 1:
      if (auto m = DecodeStop(in); m.ok()) RoundTrip<StopMessage>(*m, EncodeStop, DecodeStop);
      break;
    case 2: {
      static const PeerId relay = PeerId::FromEd25519(Bytes(32, 1));
      static const PeerId self = PeerId::FromEd25519(Bytes(32, 2));
      auto v = OpenVoucher(in, relay, self);
      if (v.ok()) check(v->relay == relay && v->peer == self);
      break;
    }
  }
  return 0;
}
