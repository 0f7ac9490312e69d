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

// Shared by the fast and nlohmann encoders so that both messages carry the same 64-character hash
// value.
const std::string kHash(64, 'a');

// Fills the block with a fixed pattern, so each benchmark works on identical bytes from run to
// run. Multiplication binds tighter than the shift, so each byte is bits 13 to 20 of the product:
// i = 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
Bytes makeBlock() {
  Bytes block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  return block;
}

std::string encodeFast(const Bytes& block) {
  // Sized for the whole message: 1048576 * 4 / 3 + 128 = 1398229, while the padded base64 takes
  // 1398104 characters and the JSON around it, hash included, 85 more.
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
  // A round trip counts the block once, although it is both encoded and decoded, and the base64
  // growth is left out.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_FastEncodeDecode)->Unit(benchmark::kMillisecond);

void BM_FastDecodeOnly(benchmark::State& state) {
  Bytes block = makeBlock();
  // Built before the loop, so only parsing and base64 decoding are timed.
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
    // Declared inside the loop so that building and freeing the DOM is part of each timed round
    // trip.
    nlohmann::json j;
    j["hash"] = kHash;
    j["data"] = util::Base64Encode(block);
    std::string msg = j.dump();
    // Decoding goes through the project's general reader, not through nlohmann::json::parse
    // directly.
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

// The general reader with its depth and memory accounting against nlohmann's
// own DOM parser, on a signed request and on a lease status list of 10,000
// IDs. The ratio of the pairs is the cost of the bounds.
namespace {

const std::string kSignedRequest =
    R"({"requester_pubkey":")" + std::string(64, 'a') + R"(","provider_pubkey":")" +
    std::string(64, 'b') + R"(","provider_peer_id":"12D3KooWQ1c5Vw8xJrFvQqK2vZ","hash":")" +
    std::string(64, 'c') + R"(","blocks":1,"timestamp":1767225600,"signature":")" +
    std::string(128, 'd') + R"("})";

// Only the first ID goes without a leading comma. IDs run from L100000 to L109999, so each has the
// same length.
std::string leaseList() {
  std::string s = R"({"requester_pubkey":"ab","lease_ids":[)";
  for (int i = 0; i < 10000; ++i) s += (i ? ",\"L" : "\"L") + std::to_string(100000 + i) + "\"";
  return s + R"(],"timestamp":1,"signature":"cd"})";
}

void BM_BoundedParse(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) benchmark::DoNotOptimize(json::Parse(doc));
  // Here the rate is per byte of JSON text, unlike the block benchmarks above.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
void BM_NlohmannParse(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK_CAPTURE(BM_BoundedParse, signed_request, kSignedRequest);
BENCHMARK_CAPTURE(BM_NlohmannParse, signed_request, kSignedRequest);
// The macro evaluates leaseList() whenever the benchmark function is called, before its timing
// loop, and the temporary string outlives that call.
BENCHMARK_CAPTURE(BM_BoundedParse, lease_list, leaseList())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NlohmannParse, lease_list, leaseList())->Unit(benchmark::kMicrosecond);

}  // namespace
