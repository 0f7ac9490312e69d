// libFuzzer target: the AutoNAT message decoder (what a requester or a
// server sends us), and the dial-back plan a decoded DIAL leads to.
#include "p2p/autonat/autonat_message.h"
#include "p2p/autonat/autonat_server.h"

using namespace lodestash;
using namespace lodestash::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = DecodeAutoNATMessage(ByteView(data, size));
  if (!m) return 0;
  if (m->dial) {
    if (m->dial->addrs.size() > kAutoNATMaxAddrs) __builtin_trap();
    static const Multiaddr kObserved = *Multiaddr::Parse("/ip4/8.8.4.4/tcp/50000");
    auto plan = PlanDialBack(kObserved, m->dial->addrs, {}, 16, false);
    if (plan.addrs.size() > 16) __builtin_trap();
    for (const auto& a : plan.addrs) {
      if (a.Components()[0] != kObserved.Components()[0]) __builtin_trap();
    }
    (void)EncodeAutoNATDial(PeerId::FromEd25519(Bytes(32, 1)), m->dial->addrs);
  }
  if (m->response) (void)EncodeAutoNATResponse(*m->response);
  return 0;
}
