// Blocks through the provider between two hosts on loopback, against the raw
// stream throughput of the same pair of hosts and against the rate at which
// this file system takes durable 1 MiB files, all measured in the same run.
//
//   provider_bench [blocks per round] [rounds] [held blocks...]
//       default: 32 x 1 MiB, 5 rounds, held 1000 100000
//   TMPDIR=/dev/shm provider_bench        (store on tmpfs: no disk waits)
//
// raw:      one stream per MiB, bytes written and read back to end, no JSON.
// durable:  1 MiB written to a fresh file, fdatasync, renamed into place
//           (no provider, no network): what the disk allows.
// store:    reserve-free store of a fresh 1 MiB block (JSON + base64, hash
//           check, block file synced and renamed, folder synced, owner
//           record appended and synced), one stream per block.
// retrieve: the same blocks read back and compared.
// Each runs with 1 and with 8 at once (8 threads sharing the blocks of a
// round). Figures are MB/s of block payload (1 MB = 10^6 bytes), the median
// of the rounds, and their ratio to raw and to durable.
//
// held:     the cost of one store (1 MiB, one at a time) in a store that
//           already holds N blocks (small files) and N owner records, next
//           to what rewriting an owner table of N records costs, which is
//           what each store paid when the table was rewritten whole.
// bench-deps: lodestash_provider lodestash_protocol lodestash_p2p lodestash_crypto
// lodestash_storage bench-main: own
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "local_host.h"
#include "crypto/cryptostore.h"
#include "p2p/core/keys.h"
#include "p2p/host/host.h"
#include "protocol/framing.h"
#include "provider/provider.h"
#include "util/atomic_file.h"
#include "util/json.h"

using namespace lodestash;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 1 << 20;
constexpr const char* kRawProtocol = "/lodestash-bench/raw";

using bench::localHost;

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

// Runs fn(i) for i in [0, n) on `threads` threads and answers the elapsed time.
Clock::duration parallel(int n, int threads, const std::function<void(int)>& fn) {
  std::atomic<int> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < n;) fn(i);
    });
  }
  for (auto& t : ts) t.join();
  return Clock::now() - t0;
}

// 1 MiB written to a fresh file, synced, renamed into place.
void durableFile(const fs::path& dir, int i, const Bytes& data) {
  fs::path tmp = dir / ("f" + std::to_string(i) + ".tmp"), final = dir / ("f" + std::to_string(i));
  must(util::WriteSyncedFile(tmp, data), "durable file");
  if (::rename(tmp.c_str(), final.c_str()) != 0) must(util::SysError("rename", errno), "rename");
}

// A provider on host `a` serving `store`, its files in dir.
provider::ProviderDeps benchDeps(p2p::Host& a, std::shared_ptr<storage::BlockStore> store,
                                 const fs::path& dir) {
  provider::ProviderDeps deps;
  deps.host = &a;
  deps.store = std::move(store);
  deps.ownersPath = dir / "provided.owners.json";
  deps.rootIndexPath = dir / "rootindex_store.json";
  return deps;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string blockName(uint64_t i) { return fmt::format("{:064x}", 0x5eed00000000ull + i); }

}  // namespace

int main(int argc, char** argv) {
  int blocks = argc > 1 ? std::atoi(argv[1]) : 32;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<int> helds;
  for (int i = 3; i < argc; ++i) helds.push_back(std::atoi(argv[i]));
  if (argc <= 3) helds = {1000, 100000};
  auto dir = fs::temp_directory_path() / ("provider-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "durable");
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
  auto opened = storage::BlockStore::Open(dir / "provided", -1);
  if (!opened) must(opened.error(), "open store");
  auto store = std::shared_ptr<storage::BlockStore>(std::move(*opened));
  auto prov = provider::Provider::New(benchDeps(*a, store, dir));
  {
    util::CancelFunc cancel;
    must(b->Connect(deadline(&cancel), p2p::AddrInfo{a->ID(), a->Addrs()}), "connect");
    cancel();
  }

  auto rnd = crypto::RandomBytes(kBlock);
  if (!rnd) must(rnd.error(), "random");
  // Fresh blocks for every round, so that every store writes a new file.
  int tagBase = 0;
  auto makeRound = [&](std::vector<Bytes>& data, std::vector<std::string>& names) {
    data.assign(blocks, *rnd);
    names.resize(blocks);
    for (int i = 0; i < blocks; ++i) {
      int tag[2] = {tagBase, i};
      std::memcpy(data[i].data(), tag, sizeof tag);
      names[i] = crypto::ContentHash(data[i]);
    }
    ++tagBase;
  };

  std::printf("blocks: %d x 1 MiB per round, %d rounds, one stream each, loopback, store in %s\n",
              blocks, rounds, dir.parent_path().c_str());
  std::vector<Bytes> data;
  std::vector<std::string> names;
  size_t total = static_cast<size_t>(blocks) * kBlock;
  makeRound(data, names);
  rawOnce(*b, a->ID(), data[0]);  // warm-up: connection, buffers, parser slots
  for (int threads : {1, 8}) {
    // The machine may be shared: each round measures every figure back to
    // back, and the median round of each is reported.
    std::vector<double> raws, durables, stores, retrieves;
    for (int round = 0; round < rounds; ++round) {
      makeRound(data, names);
      raws.push_back(
          mbps(total, parallel(blocks, threads, [&](int i) { rawOnce(*b, a->ID(), data[i]); })));
      durables.push_back(mbps(total, parallel(blocks, threads, [&](int i) {
                                durableFile(dir / "durable", round * blocks + i, data[i]);
                              })));
      stores.push_back(mbps(total, parallel(blocks, threads, [&](int i) {
                              auto r = ask<protocol::StoreResponse>(
                                  *b, a->ID(), protocol::kProtocolStore,
                                  protocol::StoreRequest{names[i], data[i]});
                              if (!r.OK) must(util::Error::New(r.Error), "store");
                            })));
      retrieves.push_back(mbps(total, parallel(blocks, threads, [&](int i) {
                                 auto r = ask<protocol::RetrieveResponse>(
                                     *b, a->ID(), protocol::kProtocolRetrieve,
                                     protocol::RetrieveRequest{names[i]});
                                 if (!r.Found || r.Data != data[i]) {
                                   must(util::Error::New("wrong block"), "retrieve");
                                 }
                               })));
    }
    double raw = median(raws), dur = median(durables), st = median(stores), rt = median(retrieves);
    std::printf("%d at once:\n", threads);
    std::printf("  raw stream  %8.1f MB/s\n", raw);
    std::printf("  durable     %8.1f MB/s  (1 MiB file written, synced, renamed)\n", dur);
    std::printf("  store       %8.1f MB/s  (%.0f%% of raw, %.0f%% of durable)\n", st,
                100 * st / raw, 100 * st / dur);
    std::printf("  retrieve    %8.1f MB/s  (%.0f%% of raw)\n", rt, 100 * rt / raw);
  }

  // Cost per store as the number of held blocks grows.
  for (int held : helds) {
    prov.reset();
    fs::remove_all(dir / "provided");
    fs::remove(dir / "provided.owners.json");
    fs::create_directories(dir / "provided");
    util::json::Writer table;
    table.BeginObject();
    const std::string owner = b->ID().ToString();
    for (int i = 0; i < held; ++i) {
      std::string name = blockName(static_cast<uint64_t>(i));
      int fd = ::open((dir / "provided" / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::write(fd, "x", 1) != 1) must(util::SysError("held block", errno), "held");
      ::close(fd);
      table.Key(name).String(owner);
    }
    table.EndObject();
    std::string tableText = table.Take();
    must(util::WriteFileAtomic(dir / "provided.owners.json", tableText), "owner table");
    // What one store paid when the whole owner table was rewritten per store.
    auto t0 = Clock::now();
    const int rewrites = 5;
    for (int i = 0; i < rewrites; ++i) {
      must(util::WriteFileAtomic(dir / "rewrite.json", tableText), "rewrite");
    }
    double rewriteMs =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / rewrites;

    auto reopened = storage::BlockStore::Open(dir / "provided", -1);
    if (!reopened) must(reopened.error(), "open store");
    store = std::shared_ptr<storage::BlockStore>(std::move(*reopened));
    prov = provider::Provider::New(benchDeps(*a, store, dir));
    std::vector<double> perStore;
    for (int round = 0; round < rounds; ++round) {
      makeRound(data, names);
      auto d = parallel(blocks, 1, [&](int i) {
        auto r = ask<protocol::StoreResponse>(*b, a->ID(), protocol::kProtocolStore,
                                              protocol::StoreRequest{names[i], data[i]});
        if (!r.OK) must(util::Error::New(r.Error), "store");
      });
      perStore.push_back(std::chrono::duration<double, std::milli>(d).count() / blocks);
    }
    std::printf(
        "held %6d blocks: %.2f ms per 1 MiB store (one at a time); rewriting the owner "
        "table of %d records: %.2f ms (%zu bytes)\n",
        held, median(perStore), held, rewriteMs, tableText.size());
  }

  prov.reset();
  a->Close();
  b->Close();
  fs::remove_all(dir);
  return 0;
}
