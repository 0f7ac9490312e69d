// Encode and decode of one peer message carrying a 1 MiB block, through the
// fast path (Writer::Base64 + simdjson + table base64) and through nlohmann,
// in the same run. Figures are bytes of the block per second.
// bench-deps: lodestash_util
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "util/json.h"
#include "util/json_fast.h"

namespace {

using namespace lodestash;

const std::string kHash(64, 'a');

Bytes makeBlock() {
  Bytes block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  return block;
}

std::string encodeFast(const Bytes& block) {
  json::Writer w(block.size() * 4 / 3 + 128);
  w.BeginObject().Key("hash").String(kHash).Key("data").Base64(block).EndObject();
  return w.Take();
}

void BM_FastEncodeDecode(benchmark::State& state) {
  Bytes block = makeBlock();
  for (auto _ : state) {
    std::string msg = encodeFast(block);
    auto obj = json::ParseFast(msg);
    auto data = obj->GetBase64("data");
    if (!data.ok() || data->size() != block.size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_FastEncodeDecode)->Unit(benchmark::kMillisecond);

void BM_FastDecodeOnly(benchmark::State& state) {
  Bytes block = makeBlock();
  std::string msg = encodeFast(block);
  for (auto _ : state) {
    auto obj = json::ParseFast(msg);
    auto data = obj->GetBase64("data");
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_FastDecodeOnly)->Unit(benchmark::kMillisecond);

void BM_NlohmannEncodeDecode(benchmark::State& state) {
  Bytes block = makeBlock();
  for (auto _ : state) {
    nlohmann::json j;
    j["hash"] = kHash;
    j["data"] = util::Base64Encode(block);
    std::string msg = j.dump();
    auto parsed = json::Parse(msg);
    auto data = json::GetBase64(*parsed, "data");
    if (!data.ok() || data->size() != block.size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_NlohmannEncodeDecode)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_Base64Decode(benchmark::State& state) {
  Bytes block = makeBlock();
  std::string enc = util::Base64Encode(block);
  for (auto _ : state) benchmark::DoNotOptimize(util::Base64Decode(enc));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

void BM_Base64Encode(benchmark::State& state) {
  Bytes block = makeBlock();
  for (auto _ : state) benchmark::DoNotOptimize(util::Base64Encode(block));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);

}  // namespace
