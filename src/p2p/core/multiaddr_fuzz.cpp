// libFuzzer target: multiaddr text and binary parsing. Whatever parses must
// print and re-parse to the same address in both forms.
#include <cstdlib>

#include "p2p/core/multiaddr.h"

using lodestash::p2p::Multiaddr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lodestash::ByteView in(data, size);
  if (auto m = Multiaddr::FromBytes(in)) {
    auto again = Multiaddr::Parse(m->ToString());
    if (!again || !(*again == *m) || again->ToBytes() != m->ToBytes()) std::abort();
  }
  if (auto m = Multiaddr::Parse(lodestash::AsString(in))) {
    auto bin = Multiaddr::FromBytes(m->ToBytes());
    if (!bin || !(*bin == *m)) std::abort();
    (void)m->Host();
    (void)m->PeerID();
    (void)lodestash::p2p::AddrInfo::FromMultiaddr(*m);
  }
  return 0;
}
