// Provider store bounds and expiry, DHT request handlers and message framing.
#include <gtest/gtest.h>

#include <algorithm>

#include "p2p/kad/kad_handler.h"
#include "util/hex.h"

namespace lodestash::p2p::kad {
namespace {

using namespace std::chrono_literals;
using TP = ProviderStore::TimePoint;

std::string Unhex(std::string_view h) {
  auto b = util::HexDecode(h);
  return std::string(b->begin(), b->end());
}

// The "hello world" block key and peer B of the wire reference.
const std::string kHelloKey =
    Unhex("1220b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
const std::string kPeerB =
    Unhex("00240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
const std::string kAddrB = Unhex("04c0a80114060fa1");  // /ip4/192.168.1.20/tcp/4001

std::string Key(int i) { return "\x12\x20" + std::string(30, 'k') + char(i >> 8) + char(i); }

TEST(ProviderStoreTest, ExpiresAfterValidityUnlessRefreshed) {
  ProviderStore store;
  TP t0{};
  ASSERT_TRUE(store.Add(Key(1), "p1", {"a1"}, t0));
  ASSERT_TRUE(store.Add(Key(1), "p2", {"a2"}, t0));
  ASSERT_TRUE(store.Add(Key(1), "p1", {}, t0 + 40h));  // refresh, addresses kept
  auto got = store.Get(Key(1), t0 + 47h);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].peer, "p1");  // most recent first
  EXPECT_EQ(got[0].addrs, std::vector<std::string>{"a1"});
  got = store.Get(Key(1), t0 + 48h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].peer, "p1");
  EXPECT_EQ(store.Expire(t0 + 48h), 1u);
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_EQ(store.Expire(t0 + 88h), 1u);
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_TRUE(store.Get(Key(1), t0 + 88h).empty());
}

// Keys ordered by their distance from `self`, closest first.
std::vector<std::string> KeysByDistance(const PeerKey& self, int n, int base) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(Key(base + i));
  std::sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
    return Closer(KadIdOf(self), KadIdOf(a), KadIdOf(b));
  });
  return keys;
}

TEST(ProviderStoreTest, EveryAxisIsBoundedWithoutLockingOthersOut) {
  ProviderLimits lim;
  lim.maxPerKey = 3;
  lim.maxPerPeer = 5;
  lim.maxTotal = 12;
  lim.maxAddrsPerProvider = 2;
  lim.maxAddrLen = 8;
  lim.settledAfter = 1h;
  ProviderStore store(lim, "self");
  TP t{};

  // Per key: the provider first seen last gives way; once all are settled,
  // a newcomer is refused for that key (and only for it).
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(store.Add(Key(0), "p" + std::to_string(i), {"a"}, t + std::chrono::seconds(i)));
  }
  auto got = store.Get(Key(0), t + 10s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].peer, "p3");  // p2, seen last before it, gave way
  EXPECT_EQ(got[2].peer, "p0");
  auto late = store.Add(Key(0), "late", {"a"}, t + 2h);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrProviderKeyFull));
  EXPECT_TRUE(store.Add(Key(1), "late", {"a"}, t + 2h));

  // Per peer: at its quota a peer swaps its farthest record for a closer
  // one and is refused a farther one; refreshing always works.
  auto keys = KeysByDistance("self", 7, 10);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(store.Add(keys[i], "flood", {"a"}, t));
  auto far = store.Add(keys[6], "flood", {"a"}, t);
  ASSERT_FALSE(far);
  EXPECT_TRUE(far.error().Is(ErrProviderPeerQuota));
  ASSERT_TRUE(store.Add(keys[0], "flood", {"a"}, t));
  EXPECT_EQ(store.RecordsOf("flood"), 5u);
  EXPECT_TRUE(store.Get(keys[5], t).empty());
  EXPECT_TRUE(store.Add(keys[4], "flood", {"a"}, t + 1s));

  // In total (3 + 1 + 5 = 9 so far): when full, the heaviest peer gives up
  // its farthest record, so others always get in; our own are never taken.
  ASSERT_TRUE(store.Add(Key(50), "self", {}, t));
  ASSERT_TRUE(store.Add(Key(51), "q", {"a"}, t));
  ASSERT_TRUE(store.Add(Key(52), "q", {"a"}, t));
  EXPECT_EQ(store.Size(), 12u);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(store.Add(Key(300 + i), "honest" + std::to_string(i), {"a"}, t));
    EXPECT_EQ(store.Size(), 12u);
  }
  EXPECT_EQ(store.RecordsOf("flood"), 0u);
  EXPECT_EQ(store.RecordsOf("self"), 1u);
  EXPECT_EQ(store.Get(Key(319), t).size(), 1u);

  // Addresses: at most two, none over eight bytes.
  ASSERT_TRUE(store.Add(Key(319), "honest19", {"123456789", "x", "y", "z"}, t + 2s));
  EXPECT_EQ(store.Get(Key(319), t + 3s)[0].addrs, (std::vector<std::string>{"x", "y"}));
}

// A small DHT server: self "S", a routing table of a few peers with addresses.
struct Server {
  RoutingTable table{"S"};
  ProviderStore providers;
  std::map<PeerKey, std::vector<std::string>> addrs{{"S", {"self-addr"}}};
  HandlerEnv env;
  Server() {
    for (int i = 0; i < 30; ++i) {
      PeerKey p = "peer" + std::to_string(i);
      table.TryAdd(p, true, TimePoint{});
      if (i % 10 != 9) addrs[p] = {"addr-" + p};  // a few without addresses
    }
    env.table = &table;
    env.providers = &providers;
    env.addrsOf = [this](const PeerKey& p) {
      auto it = addrs.find(p);
      return it == addrs.end() ? std::vector<std::string>{} : it->second;
    };
    env.connected = [](const PeerKey& p) { return p == "peer0"; };
  }
  util::Result<std::optional<Message>> Handle(const PeerKey& from, const Message& m) {
    return HandleRequest(env, from, m);
  }
};

Message Req(MessageType type, std::string key) { return NewMessage(type, std::move(key)); }

TEST(KadHandlerTest, FindNode) {
  Server s;
  // For a random key: up to k peers with addresses, never the requester.
  auto r = s.Handle("peer3", Req(MessageType::kFindNode, "target"));
  ASSERT_TRUE(r && *r);
  const Message& resp = **r;
  EXPECT_EQ(resp.type, MessageType::kFindNode);
  EXPECT_EQ(resp.closer.size(), 20u);
  for (const auto& p : resp.closer) {
    EXPECT_NE(p.id, "peer3");
    EXPECT_NE(p.id, "S");
    EXPECT_EQ(p.addrs.size(), 1u);
    EXPECT_EQ(p.connected, p.id == "peer0");
  }
  // For our own ID: ourselves, with our addresses (the admission check).
  r = s.Handle("peer3", Req(MessageType::kFindNode, "S"));
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->closer.size(), 1u);
  EXPECT_EQ((*r)->closer[0].id, "S");
  EXPECT_EQ((*r)->closer[0].addrs[0], "self-addr");
  // For a known peer outside the table: the target comes first.
  s.addrs["outsider"] = {"o-addr"};
  r = s.Handle("peer3", Req(MessageType::kFindNode, "outsider"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->closer[0].id, "outsider");
  EXPECT_EQ((*r)->closer.size(), 20u);
}

TEST(KadHandlerTest, ProvidersOnlyForTheSenderItself) {
  Server s;
  Message add = Req(MessageType::kAddProvider, kHelloKey);
  add.providers.push_back(KadPeer{"peer1", {"peer1-new-addr"}});
  add.providers.push_back(KadPeer{"peer2", {"evil"}});  // naming someone else: ignored
  auto r = s.Handle("peer1", add);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // one-way: no reply
  // The same record sent by someone else stores nothing and is refused.
  EXPECT_FALSE(s.Handle("peer5", add));
  // A record without addresses is refused too.
  Message bare = Req(MessageType::kAddProvider, kHelloKey);
  bare.providers.push_back(KadPeer{"peer4", {}});
  EXPECT_FALSE(s.Handle("peer4", bare));

  auto g = s.Handle("peer7", Req(MessageType::kGetProviders, kHelloKey));
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->key, kHelloKey);
  ASSERT_EQ((*g)->providers.size(), 1u);
  EXPECT_EQ((*g)->providers[0].id, "peer1");
  EXPECT_EQ((*g)->providers[0].addrs[0], "peer1-new-addr");
  EXPECT_GT((*g)->closer.size(), 0u);
}

TEST(KadHandlerTest, RefusesBadRequests) {
  Server s;
  Message unknown = Req(static_cast<MessageType>(77), "k");
  std::vector<std::pair<std::string, Message>> cases = {
      {"unknown type", unknown},
      {"GET_VALUE unsupported", Req(MessageType::kGetValue, kHelloKey)},
      {"PUT_VALUE (no type field)", Message()},
      {"empty FIND_NODE key", Req(MessageType::kFindNode, "")},
      {"GET_PROVIDERS key not a multihash", Req(MessageType::kGetProviders, "not a multihash")},
      {"ADD_PROVIDER key too long",
       Req(MessageType::kAddProvider, "\x12\x51" + std::string(81, 'x'))},
  };
  for (const auto& [name, m] : cases) EXPECT_FALSE(s.Handle("peer1", m)) << name;
  auto ping = s.Handle("peer1", Req(MessageType::kPing, ""));
  ASSERT_TRUE(ping && *ping);
  EXPECT_EQ((*ping)->type, MessageType::kPing);
}

TEST(KadMessageTest, WireBytesMatchOtherImplementations) {
  // Frames of the wire reference, as Go sends them: each decodes, and the
  // plain message encodes back to the same bytes.
  const std::string hello = util::HexEncode(AsBytes(kHelloKey));
  const std::string peerB = util::HexEncode(AsBytes(kPeerB));
  const std::string peerA =
      "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
  struct Case {
    std::string name, frame;
  };
  std::vector<Case> cases = {
      {"FIND_NODE for peer B", "2c08041226" + peerB + "5001"},
      {"FIND_NODE reply naming connected peer A",
       "3a080442340a26" + peerA + "120804c0a8010a060fa118015001"},
      {"ADD_PROVIDER by peer B", "5c08021222" + hello + "4a320a26" + peerB + "1208" +
                                     util::HexEncode(AsBytes(kAddrB)) + "5001"},
      {"GET_PROVIDERS", "2808031222" + hello + "5001"},
  };
  for (const auto& c : cases) {
    auto frame = util::HexDecode(c.frame);
    ASSERT_TRUE(frame) << c.name;
    auto m = DecodeMessage(ByteView(*frame).subspan(1));
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(util::HexEncode(EncodeFrame(*m)), c.frame) << c.name;
  }
  auto reply = DecodeMessage(ByteView(*util::HexDecode(cases[1].frame)).subspan(1));
  ASSERT_EQ(reply->closer.size(), 1u);
  EXPECT_TRUE(reply->closer[0].connected);
  EXPECT_EQ(reply->closer[0].addrs, std::vector<std::string>{Unhex("04c0a8010a060fa1")});
  auto add = DecodeMessage(ByteView(*util::HexDecode(cases[2].frame)).subspan(1));
  EXPECT_EQ(add->type, MessageType::kAddProvider);
  EXPECT_EQ(add->key, kHelloKey);
  ASSERT_EQ(add->providers.size(), 1u);
  EXPECT_EQ(add->providers[0].id, kPeerB);
  EXPECT_EQ(add->providers[0].addrs, std::vector<std::string>{kAddrB});
  // Our own requests are the same bytes.
  EXPECT_EQ(util::HexEncode(EncodeFrame(NewMessage(MessageType::kGetProviders, kHelloKey))),
            cases[3].frame);
  // Garbage and oversized bodies are errors, not crashes; unknown types survive
  // decoding so the handler can refuse them by name.
  EXPECT_FALSE(DecodeMessage(AsBytes("\x0a\xff\xff\xff\x0f")));
  Bytes huge(kMaxMessageSize + 1, 0);
  EXPECT_FALSE(DecodeMessage(huge));
  auto odd = DecodeMessage(AsBytes("\x08\x4d"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(TypeName(odd->type), "type 77");
}

TEST(KadMessageTest, PeerEntriesAreCappedAt8KiB) {
  Message m;
  m.closer.push_back(KadPeer{"id", std::vector<std::string>(100, std::string(200, 'a'))});
  Bytes frame = EncodeFrame(m);
  EXPECT_LT(frame.size(), 8 * 1024u + 16);
  auto back = DecodeMessage(ByteView(frame).subspan(2));  // two-byte length prefix
  ASSERT_TRUE(back);
  ASSERT_EQ(back->closer.size(), 1u);
  EXPECT_GT(back->closer[0].addrs.size(), 30u);
  EXPECT_LT(back->closer[0].addrs.size(), 100u);
}

}  // namespace
}  // namespace lodestash::p2p::kad
