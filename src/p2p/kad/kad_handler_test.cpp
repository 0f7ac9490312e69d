// Provider store bounds and expiry, DHT request handlers and message framing.
#include <gtest/gtest.h>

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

TEST(ProviderStoreTest, EveryAxisIsBounded) {
  ProviderLimits lim;
  lim.maxPerKey = 3;
  lim.maxPerPeer = 5;
  lim.maxTotal = 12;
  lim.maxAddrsPerProvider = 2;
  lim.maxAddrLen = 8;
  ProviderStore store(lim);
  TP t{};
  // Per key: the oldest record makes room for the newest.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(store.Add(Key(0), "p" + std::to_string(i), {"a"}, t + std::chrono::seconds(i)));
  }
  auto got = store.Get(Key(0), t + 10s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.back().peer, "p1");
  // Per peer: a flood from one peer stops at its quota...
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(store.Add(Key(i), "flood", {"a"}, t));
  auto st = store.Add(Key(6), "flood", {"a"}, t);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrProviderPeerQuota));
  // ...while refreshing its existing records still works.
  EXPECT_TRUE(store.Add(Key(5), "flood", {"a"}, t + 1s));
  // In total: new records are refused once the store is full.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.Add(Key(100 + i), "q" + std::to_string(i), {"a"}, t));
  EXPECT_EQ(store.Size(), 12u);
  st = store.Add(Key(200), "late", {"a"}, t);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrProviderStoreFull));
  // Addresses: at most two, none over eight bytes.
  ASSERT_TRUE(store.Add(Key(100), "q0", {"123456789", "x", "y", "z"}, t + 2s));
  EXPECT_EQ(store.Get(Key(100), t + 3s)[0].addrs, (std::vector<std::string>{"x", "y"}));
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

Message Req(Message::MessageType type, std::string key) {
  Message m;
  m.set_type(type);
  m.set_key(std::move(key));
  m.set_clusterlevelraw(1);
  return m;
}

TEST(KadHandlerTest, FindNode) {
  Server s;
  // For a random key: up to k peers with addresses, never the requester.
  auto r = s.Handle("peer3", Req(Message::FIND_NODE, "target"));
  ASSERT_TRUE(r && *r);
  const Message& resp = **r;
  EXPECT_EQ(resp.type(), Message::FIND_NODE);
  EXPECT_EQ(resp.closerpeers_size(), 20);
  for (const auto& p : resp.closerpeers()) {
    EXPECT_NE(p.id(), "peer3");
    EXPECT_NE(p.id(), "S");
    EXPECT_EQ(p.addrs_size(), 1);
    EXPECT_EQ(p.connection(), p.id() == "peer0" ? Message::CONNECTED : Message::NOT_CONNECTED);
  }
  // For our own ID: ourselves, with our addresses (the admission check).
  r = s.Handle("peer3", Req(Message::FIND_NODE, "S"));
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->closerpeers_size(), 1);
  EXPECT_EQ((*r)->closerpeers(0).id(), "S");
  EXPECT_EQ((*r)->closerpeers(0).addrs(0), "self-addr");
  // For a known peer outside the table: the target comes first.
  s.addrs["outsider"] = {"o-addr"};
  r = s.Handle("peer3", Req(Message::FIND_NODE, "outsider"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->closerpeers(0).id(), "outsider");
  EXPECT_EQ((*r)->closerpeers_size(), 20);
}

TEST(KadHandlerTest, ProvidersOnlyForTheSenderItself) {
  Server s;
  Message add = Req(Message::ADD_PROVIDER, kHelloKey);
  auto* self = add.add_providerpeers();
  self->set_id("peer1");
  self->add_addrs("peer1-new-addr");
  auto* other = add.add_providerpeers();  // naming someone else: ignored
  other->set_id("peer2");
  other->add_addrs("evil");
  auto r = s.Handle("peer1", add);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // one-way: no reply
  // The same record sent by someone else stores nothing and is refused.
  EXPECT_FALSE(s.Handle("peer5", add));
  // A record without addresses is refused too.
  Message bare = Req(Message::ADD_PROVIDER, kHelloKey);
  bare.add_providerpeers()->set_id("peer4");
  EXPECT_FALSE(s.Handle("peer4", bare));

  auto g = s.Handle("peer7", Req(Message::GET_PROVIDERS, kHelloKey));
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->key(), kHelloKey);
  ASSERT_EQ((*g)->providerpeers_size(), 1);
  EXPECT_EQ((*g)->providerpeers(0).id(), "peer1");
  EXPECT_EQ((*g)->providerpeers(0).addrs(0), "peer1-new-addr");
  EXPECT_GT((*g)->closerpeers_size(), 0);
}

TEST(KadHandlerTest, RefusesBadRequests) {
  Server s;
  Message unknown = Req(Message::FIND_NODE, "k");
  unknown.set_type(static_cast<Message::MessageType>(77));
  std::vector<std::pair<std::string, Message>> cases = {
      {"unknown type", unknown},
      {"GET_VALUE unsupported", Req(Message::GET_VALUE, kHelloKey)},
      {"PUT_VALUE (no type field)", Message()},
      {"empty FIND_NODE key", Req(Message::FIND_NODE, "")},
      {"GET_PROVIDERS key not a multihash", Req(Message::GET_PROVIDERS, "not a multihash")},
      {"ADD_PROVIDER key too long", Req(Message::ADD_PROVIDER, "\x12\x51" + std::string(81, 'x'))},
  };
  for (const auto& [name, m] : cases) EXPECT_FALSE(s.Handle("peer1", m)) << name;
  auto ping = s.Handle("peer1", Req(Message::PING, ""));
  ASSERT_TRUE(ping && *ping);
  EXPECT_EQ((*ping)->type(), Message::PING);
}

TEST(KadMessageTest, WireBytesMatchOtherImplementations) {
  // GET_PROVIDERS request, byte for byte as Go sends it.
  Bytes frame = EncodeFrame(Req(Message::GET_PROVIDERS, kHelloKey));
  EXPECT_EQ(util::HexEncode(frame),
            "2808031222" + util::HexEncode(AsBytes(kHelloKey)) + "5001");
  // ADD_PROVIDER from peer B decodes to its parts.
  auto body = util::HexDecode(
      "08021222" + util::HexEncode(AsBytes(kHelloKey)) + "4a320a26" +
      util::HexEncode(AsBytes(kPeerB)) + "1208" + util::HexEncode(AsBytes(kAddrB)) + "5001");
  auto m = DecodeMessage(*body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type(), Message::ADD_PROVIDER);
  auto peers = GetPeers(m->providerpeers());
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, kPeerB);
  EXPECT_EQ(peers[0].addrs, std::vector<std::string>{kAddrB});
  // Garbage and oversized bodies are errors, not crashes.
  EXPECT_FALSE(DecodeMessage(AsBytes("\x0a\xff\xff\xff\x0f")));
  Bytes huge(kMaxMessageSize + 1, 0);
  EXPECT_FALSE(DecodeMessage(huge));
}

TEST(KadMessageTest, PeerEntriesAreCappedAt8KiB) {
  KadPeer p{"id", std::vector<std::string>(100, std::string(200, 'a'))};
  Message m;
  SetPeer(m.add_closerpeers(), p, false);
  EXPECT_LT(m.closerpeers(0).ByteSizeLong(), 8 * 1024u);
  EXPECT_GT(m.closerpeers(0).addrs_size(), 30);
}

}  // namespace
}  // namespace lodestash::p2p::kad
