// Fuzz target: an identify answer as the remote end of a new connection
// writes it (length-prefixed Identify messages until the end of the stream),
// read as the host reads it, and the public key in it checked against a peer
// ID as the host does.
//
// Checked besides not crashing: what is read stays within the address and
// protocol bounds; written again and read back it gives the same versions,
// key and observed address, and addresses and protocols that are a prefix
// of the ones read (the writer drops trailing ones to fit one message).
#include <algorithm>
#include <cstdlib>

#include "p2p/core/keys.h"
#include "p2p/core/peer_id.h"
#include "p2p/host/identify.h"
#include "p2p/testing/scripted_stream.h"

namespace {

using namespace lodestash;
using namespace lodestash::p2p;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
bool isPrefix(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ctx = util::Context::Background();
  testing::ScriptedStream in(Bytes(data, data + size));
  auto info = ReadIdentify(ctx, in);
  if (!info) return 0;
  check(info->listenAddrs.size() <= kIdentifyMaxListenAddrs);
  check(info->protocols.size() <= kIdentifyMaxProtocols);

  if (auto key = UnmarshalPublicKey(info->publicKey)) {
    PeerId id = PeerId::FromPublicKey(*key);
    check(id.MatchesPublicKey(*key));
    (void)key->Verify(AsBytes("message"), info->publicKey);
  }

  // Versions and keys merged from several messages may not fit one message
  // together; such an answer is not written back.
  if (EncodeIdentify(*info).size() > kIdentifyMaxMessageSize) return 0;
  testing::ScriptedStream out({});
  check(WriteIdentify(ctx, out, *info).ok() && out.writes.size() == 1);
  testing::ScriptedStream back(out.writes[0]);
  auto again = ReadIdentify(ctx, back);
  check(again.ok());
  check(again->protocolVersion == info->protocolVersion &&
        again->agentVersion == info->agentVersion && again->publicKey == info->publicKey);
  check(again->observedAddr.has_value() == info->observedAddr.has_value());
  if (info->observedAddr) check(*again->observedAddr == *info->observedAddr);
  check(isPrefix(again->listenAddrs, info->listenAddrs));
  check(isPrefix(again->protocols, info->protocols));
  return 0;
}
