// The per-chunk kernel of an upload: encrypt 1 MiB, hash the blob, put it
// into a block store. Figures are plaintext bytes per second.
// run_chunk_bench.sh compares encrypt+hash with what OpenSSL's own AES-GCM
// and SHA-256 loops reach on this machine. The store lives in
// $LODESTASH_BENCH_DIR (default /dev/shm), so Put measures the page cache.
// bench-deps: lodestash_crypto lodestash_storage
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "crypto/cryptostore.h"
#include "storage/block_store.h"

namespace {

using namespace lodestash;

constexpr size_t kChunk = 1 << 20;

Bytes MakeChunk() {
  Bytes chunk(kChunk);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  return chunk;
}

Bytes MakeKey() { return *crypto::NewRandomKey(); }

void BM_Encrypt(benchmark::State& state) {
  Bytes key = MakeKey(), chunk = MakeChunk();
  for (auto _ : state) {
    auto blob = crypto::Encrypt(key, chunk);
    benchmark::DoNotOptimize(blob->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Encrypt)->Unit(benchmark::kMicrosecond);

void BM_Hash(benchmark::State& state) {
  Bytes blob = *crypto::Encrypt(MakeKey(), MakeChunk());
  for (auto _ : state) {
    std::string name = crypto::ContentHash(blob);
    benchmark::DoNotOptimize(name.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Hash)->Unit(benchmark::kMicrosecond);

void BM_EncryptHash(benchmark::State& state) {
  Bytes key = MakeKey(), chunk = MakeChunk();
  for (auto _ : state) {
    auto blob = crypto::Encrypt(key, chunk);
    std::string name = crypto::ContentHash(*blob);
    benchmark::DoNotOptimize(name.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_EncryptHash)->Unit(benchmark::kMicrosecond);

void BM_EncryptHashPut(benchmark::State& state) {
  const char* base = std::getenv("LODESTASH_BENCH_DIR");
  std::filesystem::path dir = std::filesystem::path(base ? base : "/dev/shm") /
                              ("lodestash-chunk-bench-" + std::to_string(::getpid()));
  auto store = storage::BlockStore::Open(dir, -1);
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  Bytes key = MakeKey(), chunk = MakeChunk();
  for (auto _ : state) {
    auto blob = crypto::Encrypt(key, chunk);
    std::string name = crypto::ContentHash(*blob);
    if (auto st = (*store)->Put(name, *blob); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    // Blocks are removed outside the timing so the store stays small.
    state.PauseTiming();
    (void)(*store)->Delete(name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EncryptHashPut)->Unit(benchmark::kMicrosecond);

}  // namespace
