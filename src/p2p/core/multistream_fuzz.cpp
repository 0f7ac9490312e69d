// libFuzzer target: a multistream-select listener and dialer fed arbitrary
// bytes. Neither may crash, loop forever or read past the input.
#include "p2p/core/multistream.h"
#include "p2p/testing/scripted_stream.h"

using namespace lodestash;
using namespace lodestash::p2p;

using testing::ScriptedStream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ctx = util::Context::Background();
  {
    ScriptedStream s(Bytes(data, data + size));
    (void)Negotiate(ctx, s, ProtocolMatcher::Of({"/noise", "/yamux/1.0.0"}));
  }
  {
    ScriptedStream s(Bytes(data, data + size));
    (void)SelectOneOf(ctx, s, {"/tls/1.0.0", "/noise"});
  }
  {
    ScriptedStream s(Bytes(data, data + size));
    (void)ListProtocols(ctx, s);
  }
  return 0;
}
