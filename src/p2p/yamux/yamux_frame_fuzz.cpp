// libFuzzer target: the yamux header decoder must accept or reject any bytes
// without crashing, and whatever it accepts must encode back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "p2p/yamux/yamux_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lodestash::p2p::yamux;
  lodestash::ByteView in(data, size);
  while (true) {
    auto h = DecodeHeader(in);
    if (!h.ok()) break;
    auto enc = EncodeHeader(*h);
    if (std::memcmp(enc.data(), in.data(), kHeaderSize) != 0) std::abort();
    in = in.subspan(kHeaderSize);
  }
  return 0;
}
