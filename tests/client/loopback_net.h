// A storage network in one process on loopback, for the client's integration
// tests and its benchmark: a real center (ledger on disk, HTTP service) whose
// official roster names one official provider, a few peer providers, and the
// box that runs the client (its host, local cache, data folder and keys).
//
//   auto net = LoopbackNet::Start(tmp.path(), {});
//   auto client = (*net)->NewClient(2, tuning, log.Log());
//
// Every provider is a real Provider answering the seven exchanges on its own
// host. Free of gtest, so the benchmark builds it too. Destroy clients before
// the net: they use its hosts and cache.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "center/testing/test_center.h"
#include "centerapi/client.h"
#include "client/client.h"
#include "crypto/cryptostore.h"
#include "crypto/ed25519.h"
#include "p2p/core/keys.h"
#include "p2p/host/host.h"
#include "provider/provider.h"
#include "storage/block_store.h"
#include "util/hex.h"

namespace lodestash::client::testing {

namespace fs = std::filesystem;

// A context with a deadline, cancelled when it goes out of scope.
class Deadline {
 public:
  explicit Deadline(util::Duration d) {
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), d);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~Deadline() { cancel_(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  operator const util::Context&() const { return ctx_; }  // NOLINT
  const util::Context& ctx() const { return ctx_; }

 private:
  util::Context ctx_ = util::Context::Background();
  util::CancelFunc cancel_;
};

inline util::Result<std::unique_ptr<p2p::Host>> LoopbackHost(uint8_t seed, util::Log log = {}) {
  p2p::HostOptions o;
  o.identityKey = p2p::Ed25519PrivateFromSeed(Bytes(32, seed));
  o.listenIp = "127.0.0.1";
  o.log = std::move(log);
  return p2p::Host::Create(std::move(o));
}

inline std::vector<std::string> AddrTexts(const p2p::Host& h) {
  std::vector<std::string> out;
  for (const auto& a : h.Addrs()) out.push_back(a.ToString());
  return out;
}

inline util::Status ConnectHosts(p2p::Host& from, const p2p::Host& to) {
  Deadline d(std::chrono::seconds(20));
  return from.Connect(d, p2p::AddrInfo{to.ID(), to.Addrs()});
}

// One provider box: its host, provider store and Provider.
struct ProviderBox {
  std::unique_ptr<p2p::Host> host;
  std::shared_ptr<storage::BlockStore> store;
  std::shared_ptr<provider::Provider> prov;
  Bytes signKey;  // empty: its stat answers carry no signing key

  ProviderBox() = default;
  ProviderBox(ProviderBox&&) = default;
  ProviderBox& operator=(ProviderBox&&) = default;
  ~ProviderBox() {
    prov.reset();
    if (host) host->Close();
  }

  std::string PubHex() const {
    return signKey.empty() ? std::string() : util::HexEncode(crypto::PublicKeyOf(signKey));
  }
  std::string ID() const { return host->ID().ToString(); }
};

// A provider on a new loopback host. capacity < 0: unlimited.
inline util::Result<ProviderBox> StartProvider(uint8_t seed, const fs::path& dir, bool withKey,
                                               int64_t capacity, util::Log log = {},
                                               std::shared_ptr<provider::Announcer> dht = nullptr) {
  ProviderBox b;
  LS_TRY(b.host, LoopbackHost(seed));
  LS_TRY(auto store, storage::BlockStore::Open(dir / "provided", capacity));
  b.store = std::move(store);
  if (withKey) b.signKey = crypto::SigningKeyFromSeed(Bytes(32, static_cast<uint8_t>(seed + 100)));
  provider::ProviderDeps deps;
  deps.host = b.host.get();
  deps.store = b.store;
  deps.ownersPath = dir / "provided.owners.json";
  deps.rootIndexPath = dir / "rootindex_store.json";
  deps.dht = std::move(dht);
  if (!b.signKey.empty()) deps.signPubKey = crypto::PublicKeyOf(b.signKey);
  deps.economyInterval = std::chrono::hours(1);
  deps.log = std::move(log);
  b.prov = provider::Provider::New(std::move(deps));
  return b;
}

struct NetOptions {
  int peers = 2;
  // Peer providers (by index) whose stat answers carry no signing key.
  std::vector<int> keylessPeers;
  bool withCenter = true;
  center::LedgerSettings settings = center::testing::GenerousSettings();
  // Folders of the provider stores and of the ledger; default under root.
  fs::path providerDir;
  fs::path centerDir;
  util::Log providerLog;
};

class LoopbackNet {
 public:
  static util::Result<std::unique_ptr<LoopbackNet>> Start(const fs::path& root, NetOptions o) {
    auto net = std::unique_ptr<LoopbackNet>(new LoopbackNet);
    net->root_ = root;
    fs::path provDir = o.providerDir.empty() ? root / "providers" : o.providerDir;
    LS_TRY(net->official, StartProvider(21, provDir / "official", true, -1, o.providerLog));
    for (int i = 0; i < o.peers; ++i) {
      bool keyless =
          std::find(o.keylessPeers.begin(), o.keylessPeers.end(), i) != o.keylessPeers.end();
      LS_TRY(auto p,
             StartProvider(static_cast<uint8_t>(22 + i), provDir / ("peer" + std::to_string(i)),
                           !keyless, -1, o.providerLog));
      net->peers.push_back(std::move(p));
    }
    if (o.withCenter) {
      center::Config cfg;
      cfg.official_nodes.push_back(
          {net->official.PubHex(), net->official.ID(), AddrTexts(*net->official.host)});
      net->center = std::make_unique<center::testing::TestCenter>(
          o.centerDir.empty() ? root / "center" : o.centerDir, o.settings, cfg);
      if (!net->center->Ok()) return util::Error::New(net->center->Failure());
    }
    LS_TRY(net->clientHost, LoopbackHost(20));
    net->clientDir = root / "box";
    LS_TRY(auto cache, storage::BlockStore::Open(net->clientDir / "cache", -1));
    net->cache = std::move(cache);
    net->masterKey = Bytes(32, 7);
    net->clientSignKey = crypto::SigningKeyFromSeed(Bytes(32, 9));
    if (net->center) {
      net->centerClient =
          std::make_shared<centerapi::Client>(net->center->URL(), net->clientSignKey);
    }
    for (auto& p : net->peers) LS_TRY_STATUS(ConnectHosts(*net->clientHost, *p.host));
    return net;
  }

  ~LoopbackNet() {
    if (clientHost) clientHost->Close();
  }

  // A client of the net's box. With the center: the account is registered
  // (it gets the bootstrap grant) and the official roster fetched.
  util::Result<std::unique_ptr<Client>> NewClient(int replicas, Tuning tuning, util::Log log,
                                                  bool withCenter = true,
                                                  std::shared_ptr<ProviderFinder> dht = nullptr,
                                                  fs::path syncFolder = {}) {
    auto center = withCenter ? centerClient : nullptr;
    ClientDeps deps;
    deps.host = clientHost.get();
    deps.dht = std::move(dht);
    deps.signKey = clientSignKey;
    deps.masterKey = masterKey;
    deps.syncFolder = std::move(syncFolder);
    deps.replicas = replicas;
    deps.localCache = cache;
    deps.manifestDir = clientDir / "manifests";
    deps.center = center;
    deps.cacheRetentionDays = 7;
    deps.log = std::move(log);
    deps.tuning = tuning;
    auto c = Client::New(std::move(deps));
    if (center) {
      Deadline d(std::chrono::seconds(20));
      LS_TRY(auto reg, center->Register(d));
      (void)reg;
      c->candidates().refreshOfficialRoster(d);
      if (c->candidates().roster().count() == 0)
        return util::Error::New("official roster stayed empty");
    }
    return c;
  }

  std::string ClientPubHex() const { return util::HexEncode(crypto::PublicKeyOf(clientSignKey)); }

  // The official provider first, then the peers.
  std::vector<ProviderBox*> Providers() {
    std::vector<ProviderBox*> out{&official};
    for (auto& p : peers) out.push_back(&p);
    return out;
  }

  // Members are destroyed in reverse order: the client host last.
  fs::path root_;
  fs::path clientDir;
  Bytes masterKey;
  Bytes clientSignKey;
  std::unique_ptr<p2p::Host> clientHost;
  std::shared_ptr<storage::BlockStore> cache;
  std::shared_ptr<centerapi::Client> centerClient;
  std::unique_ptr<center::testing::TestCenter> center;
  ProviderBox official;
  std::vector<ProviderBox> peers;

 private:
  LoopbackNet() = default;
};

}  // namespace lodestash::client::testing
