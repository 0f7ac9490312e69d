// auditor_provider_node: a storage provider as its own process, for tests
// that need providers a center can audit and that can be killed: a host on
// 127.0.0.1, the DHT, a block store and the provider service with a signing
// key. It joins the network through the bootstrap peers, then prints one
// JSON line and serves until SIGINT or SIGTERM:
//   {"event":"listening","peer_id":"12D3...","sign_pub":"<hex>","addrs":["/ip4/..."]}
//
// usage: auditor_provider_node -dir DIR -seed N [-capacity BYTES]
//                              [-bootstrap /ip4/../tcp/../p2p/ID,...]
#include <signal.h>

#include <cstdio>

#include "p2p/core/keys.h"
#include "p2p/discovery/dht_keys.h"
#include "p2p/host/host.h"
#include "p2p/kad/dht.h"
#include "provider/dht_announcer.h"
#include "provider/provider.h"
#include "storage/block_store.h"
#include "util/flags.h"
#include "util/hex.h"
#include "util/json.h"

namespace {

using namespace lodestash;
using namespace std::chrono_literals;

int fail(const std::string& what) {
  std::fprintf(stderr, "auditor_provider_node: %s\n", what.c_str());
  return 1;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  util::FlagSet fs("auditor_provider_node");
  auto dir = fs.String("dir", "", "data folder of the provider");
  auto seed = fs.Int("seed", 1, "identity and signing key seed (1-255)");
  auto capacity = fs.Int64("capacity", 1 << 30, "provider store capacity in bytes");
  auto bootstrap = fs.String("bootstrap", "", "comma-separated multiaddrs with /p2p/ID");
  if (auto st = fs.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) {
    return fail(st.error().Message());
  }
  if (dir->empty()) return fail("-dir is required");

  p2p::HostOptions ho;
  ho.identityKey = p2p::Ed25519PrivateFromSeed(Bytes(32, static_cast<uint8_t>(*seed)));
  ho.listenIp = "127.0.0.1";
  auto host = p2p::Host::Create(std::move(ho));
  if (!host) return fail(host.error().Message());
  auto life = util::Context::Background();
  auto started = p2p::StartDHT(life, **host);
  if (!started) return fail(started.error().Message());
  std::shared_ptr<p2p::DHT> dht = std::move(*started);

  // Join first, so the role announcement of the provider reaches the network.
  for (const std::string& text : split(*bootstrap)) {
    auto info = p2p::AddrInfo::Parse(text);
    if (!info) return fail("bootstrap " + text + ": " + info.error().Message());
    auto [ctx, cancel] = util::WithTimeout(life, 10s);
    auto st = (*host)->Connect(ctx, *info);
    cancel();
    if (!st) return fail("connect " + text + ": " + st.error().Message());
  }
  if (!bootstrap->empty()) {
    for (int i = 0; i < 1000 && dht->RoutingTable().Size() == 0; ++i)
      std::this_thread::sleep_for(10ms);
  }

  auto store = storage::BlockStore::Open(std::filesystem::path(*dir) / "provided", *capacity);
  if (!store) return fail(store.error().Message());
  Bytes signPub(32, static_cast<uint8_t>(0x80 | *seed));
  util::Log log([](std::string_view line) {
    if (!line.starts_with("DEBUG ")) std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  });
  provider::ProviderDeps deps;
  deps.host = host->get();
  deps.store = std::shared_ptr<storage::BlockStore>(std::move(*store));
  deps.ownersPath = std::filesystem::path(*dir) / "provided.owners.json";
  deps.rootIndexPath = std::filesystem::path(*dir) / "rootindex_store.json";
  deps.dht = std::make_shared<provider::DHTAnnouncer>(dht);
  deps.signPubKey = signPub;
  deps.log = log;
  auto service = provider::Provider::New(std::move(deps));

  json::Writer w;
  w.BeginObject()
      .Key("event")
      .String("listening")
      .Key("peer_id")
      .String((*host)->ID().ToString())
      .Key("sign_pub")
      .String(util::HexEncode(signPub))
      .Key("addrs")
      .BeginArray();
  for (const auto& a : (*host)->Addrs()) w.String(a.ToString());
  w.EndArray().EndObject();
  std::printf("%s\n", w.str().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  service.reset();
  dht->Close();
  (*host)->Close();
  return 0;
}
