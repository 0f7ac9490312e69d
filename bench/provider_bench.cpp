// Blocks through the provider between two hosts on loopback, against the raw
// stream throughput of the same pair of hosts measured in the same run.
//
//   provider_bench [blocks per round] [rounds]    (default 32 x 1 MiB, 5 rounds)
//   TMPDIR=/dev/shm provider_bench                (store on tmpfs: no disk waits)
//
// raw:      one stream per MiB, bytes written and read back to end, no JSON.
// store:    reserve-free store of a fresh 1 MiB block (JSON + base64, hash
//           check, block file, owner record), one stream per block.
// retrieve: the same blocks read back and compared.
// Figures are MB/s of block payload (1 MB = 10^6 bytes) and the ratio to raw.
// bench-deps: lodestash_provider lodestash_protocol lodestash_p2p lodestash_crypto lodestash_storage
// bench-main: own
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "crypto/cryptostore.h"
#include "p2p/host/host.h"
#include "p2p/core/keys.h"
#include "protocol/framing.h"
#include "provider/provider.h"

using namespace lodestash;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBlock = 1 << 20;
constexpr const char* kRawProtocol = "/lodestash-bench/raw";

std::unique_ptr<p2p::Host> localHost(uint8_t seed) {
  p2p::HostOptions o;
  o.identityKey = p2p::Ed25519PrivateFromSeed(Bytes(32, seed));
  o.listenIp = "127.0.0.1";
  auto h = p2p::Host::Create(std::move(o));
  if (!h) {
    std::fprintf(stderr, "host: %s\n", h.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*h);
}

util::Context deadline(util::CancelFunc* cancel) {
  auto [ctx, c] = util::WithTimeout(util::Context::Background(), 60s);
  *cancel = c;
  return ctx;
}

void must(const util::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().Message().c_str());
    std::exit(1);
  }
}

double mbps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Raw: write one block's worth of bytes, half-close, wait for the 1-byte ack.
void rawOnce(p2p::Host& from, const p2p::PeerId& to, const Bytes& payload) {
  util::CancelFunc cancel;
  auto ctx = deadline(&cancel);
  auto s = from.NewStream(ctx, to, kRawProtocol);
  if (!s) must(s.error(), "raw stream");
  must((*s)->Write(ctx, payload), "raw write");
  must((*s)->CloseWrite(), "raw close");
  uint8_t ack[8];
  auto n = (*s)->Read(ctx, ack);
  if (!n) must(n.error(), "raw ack");
  (*s)->Close();
  cancel();
}

template <class Resp, class Req>
Resp ask(p2p::Host& from, const p2p::PeerId& to, const char* id, const Req& req) {
  util::CancelFunc cancel;
  auto ctx = deadline(&cancel);
  auto s = from.NewStream(ctx, to, id);
  if (!s) must(s.error(), id);
  must(protocol::WriteRequest(ctx, **s, req), id);
  Resp resp;
  must(protocol::ReadResponse(ctx, **s, &resp), id);
  cancel();
  return resp;
}

}  // namespace

int main(int argc, char** argv) {
  int blocks = argc > 1 ? std::atoi(argv[1]) : 32;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto dir = std::filesystem::temp_directory_path() /
             ("provider-bench-" + std::to_string(::getpid()));
  auto a = localHost(1), b = localHost(2);

  a->SetStreamHandler(kRawProtocol, [](const util::Context&, p2p::StreamPtr s) {
    util::CancelFunc cancel;
    auto ctx = deadline(&cancel);
    std::vector<uint8_t> buf(256 << 10);
    for (;;) {
      auto n = s->Read(ctx, buf);
      if (!n) {
        if (util::Is(n.error(), p2p::ErrEndOfStream)) break;  // the sender half-closed
        return s->Reset();
      }
    }
    uint8_t ack = 1;
    (void)s->Write(ctx, ByteView(&ack, 1));
    s->Close();
  });
  auto store = storage::BlockStore::Open(dir / "provided", -1);
  if (!store) must(store.error(), "open store");
  auto prov = provider::Provider::New(*a, std::shared_ptr<storage::BlockStore>(std::move(*store)),
                                      dir / "provided.owners.json", dir / "rootindex_store.json",
                                      nullptr, nullptr, {}, {}, {});
  {
    util::CancelFunc cancel;
    must(b->Connect(deadline(&cancel), p2p::AddrInfo{a->ID(), a->Addrs()}), "connect");
    cancel();
  }

  auto rnd = crypto::RandomBytes(kBlock);
  if (!rnd) must(rnd.error(), "random");
  // Fresh blocks for every round, so that every store writes a new file.
  auto makeRound = [&](int round, std::vector<Bytes>& data, std::vector<std::string>& names) {
    data.assign(blocks, *rnd);
    names.resize(blocks);
    for (int i = 0; i < blocks; ++i) {
      int tag[2] = {round, i};
      std::memcpy(data[i].data(), tag, sizeof tag);
      names[i] = crypto::ContentHash(data[i]);
    }
  };

  // The machine may be shared: each round measures raw, store and retrieve
  // back to back, and the median round of each is reported.
  std::vector<double> raws, stores, retrieves;
  std::vector<Bytes> data;
  std::vector<std::string> names;
  size_t total = static_cast<size_t>(blocks) * kBlock;
  makeRound(-1, data, names);
  rawOnce(*b, a->ID(), data[0]);  // warm-up: connection, buffers, parser slots
  for (int round = 0; round < rounds; ++round) {
    makeRound(round, data, names);
    auto t0 = Clock::now();
    for (int i = 0; i < blocks; ++i) rawOnce(*b, a->ID(), data[i]);
    raws.push_back(mbps(total, Clock::now() - t0));

    t0 = Clock::now();
    for (int i = 0; i < blocks; ++i) {
      auto r = ask<protocol::StoreResponse>(*b, a->ID(), protocol::kProtocolStore,
                                            protocol::StoreRequest{names[i], data[i]});
      if (!r.OK) must(util::Error::New(r.Error), "store");
    }
    stores.push_back(mbps(total, Clock::now() - t0));

    t0 = Clock::now();
    for (int i = 0; i < blocks; ++i) {
      auto r = ask<protocol::RetrieveResponse>(*b, a->ID(), protocol::kProtocolRetrieve,
                                               protocol::RetrieveRequest{names[i]});
      if (!r.Found || r.Data != data[i]) must(util::Error::New("wrong block"), "retrieve");
    }
    retrieves.push_back(mbps(total, Clock::now() - t0));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double raw = median(raws), st = median(stores), rt = median(retrieves);
  std::printf("blocks: %d x 1 MiB per round, %d rounds, one stream each, loopback, store in %s\n",
              blocks, rounds, dir.parent_path().c_str());
  std::printf("raw stream  %8.1f MB/s\n", raw);
  std::printf("store       %8.1f MB/s  (%.0f%% of raw)\n", st, 100 * st / raw);
  std::printf("retrieve    %8.1f MB/s  (%.0f%% of raw)\n", rt, 100 * rt / raw);

  prov.reset();
  a->Close();
  b->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
