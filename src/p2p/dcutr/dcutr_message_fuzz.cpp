// Fuzz target: a hole-punching message as the remote peer sends it.
// Checked besides not crashing: at most kMaxHolePunchAddrs addresses are
// kept, and what decodes encodes to bytes that decode to the same again.
#include <cstdlib>

#include "p2p/dcutr/dcutr_message.h"

using namespace lodestash;
using namespace lodestash::p2p::dcutr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = DecodeHolePunch(ByteView(data, size));
  if (!m.ok()) return 0;
  if (m->addrs.size() > kMaxHolePunchAddrs) std::abort();
  Bytes once = EncodeHolePunch(*m);
  auto again = DecodeHolePunch(once);
  if (!again.ok() || EncodeHolePunch(*again) != once) std::abort();
  return 0;
}
