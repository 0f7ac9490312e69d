// Fuzz target: a DHT stream as a remote peer writes it. The input is read as
// length-prefixed frames, the way the DHT server reads a stream; every frame
// is decoded and answered by the request handlers against a small routing
// table and a provider store that lives for the whole input (so a sequence
// of ADD_PROVIDER and GET_PROVIDERS frames is exercised too).
//
// Checked besides not crashing: a decoded message encodes and decodes back
// to the same message; a reply never exceeds the bucket size, never names
// the sender as a closer peer and survives its own round trip; a provider
// record the handler accepted is served back to the next GET_PROVIDERS.
#include <cstdlib>
#include <string>
#include <vector>

#include "p2p/core/length_prefixed.h"
#include "p2p/kad/kad_handler.h"
#include "p2p/multiformats/varint.h"
#include "p2p/testing/scripted_stream.h"

namespace {

using namespace lodestash;
using namespace lodestash::p2p;
using namespace lodestash::p2p::kad;

// The remote peer whose stream this is. Short, so the fuzzer finds it.
const PeerKey kSender = "S1";
const PeerKey kSelf = "self";
const std::string kAddr("\x04\x7f\x00\x00\x01\x06\x0f\xa1", 8);  // /ip4/127.0.0.1/tcp/4001

void check(bool ok) {
  if (!ok) std::abort();
}

const RoutingTable& table() {
  static const RoutingTable* t = [] {
    auto* rt = new RoutingTable(kSelf);
    for (int i = 0; i < 60; ++i) rt->TryAdd("peer" + std::to_string(i), false, TimePoint{});
    rt->TryAdd(kSender, false, TimePoint{});
    return rt;
  }();
  return *t;
}

Bytes body(const Message& m) {
  Bytes frame = EncodeFrame(m);
  auto len = DecodeUvarint(frame);
  check(len.ok() && len->value == frame.size() - len->length);
  return Bytes(frame.begin() + static_cast<ptrdiff_t>(len->length), frame.end());
}

bool samePeers(const std::vector<KadPeer>& a, const std::vector<KadPeer>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].connected != b[i].connected) return false;
  }
  return true;
}

// m encodes to a message that decodes to m (addresses past the per-peer
// entry cap are dropped on encoding, so the re-encoding is compared too).
void checkRoundTrip(const Message& m) {
  Bytes enc = body(m);
  auto again = DecodeMessage(enc);
  check(again.ok());
  check(again->type == m.type && again->key == m.key &&
        again->clusterLevelRaw == m.clusterLevelRaw);
  check(samePeers(again->closer, m.closer) && samePeers(again->providers, m.providers));
  check(body(*again) == enc);
}

bool listsPeer(const std::vector<KadPeer>& peers, const PeerKey& id) {
  for (const auto& p : peers) {
    if (p.id == id) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProviderStore providers;
  HandlerEnv env;
  env.table = &table();
  env.providers = &providers;
  env.addrsOf = [](const PeerKey& p) {
    return table().Contains(p) || p == kSelf ? std::vector<std::string>{kAddr}
                                             : std::vector<std::string>{};
  };
  env.connected = [](const PeerKey& p) { return p.size() % 2 == 0; };

  testing::ScriptedStream stream(Bytes(data, data + size));
  auto ctx = util::Context::Background();
  for (int frames = 0; frames < 64; ++frames) {
    auto frame = ReadLengthPrefixed(ctx, stream, kMaxMessageSize);
    if (!frame.ok() || !*frame) break;
    auto req = DecodeMessage(**frame);
    if (!req.ok()) continue;
    checkRoundTrip(*req);
    (void)TypeName(req->type);

    auto reply = HandleRequest(env, kSender, *req);
    if (!reply.ok() || !*reply) {
      if (reply.ok() && req->type == MessageType::kAddProvider) {
        // Accepted: the sender is now a provider of the key.
        Message ask = NewMessage(MessageType::kGetProviders, req->key);
        auto got = HandleRequest(env, "someone else", ask);
        check(got.ok() && *got && listsPeer((*got)->providers, kSender));
      }
      continue;
    }
    const Message& r = **reply;
    check(r.closer.size() <= kBucketSize);
    if (r.type != MessageType::kPing) check(!listsPeer(r.closer, kSender));
    checkRoundTrip(r);
  }
  return 0;
}
