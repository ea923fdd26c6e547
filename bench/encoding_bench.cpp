// Encoding and decoding a list of 100,000 small records.
#include <benchmark/benchmark.h>

#include "encoding/compact.hpp"

namespace quorvel {
namespace {

struct SmallRecord {
  std::uint32_t id = 0;
  std::uint32_t parent = 0;
  std::uint64_t size = 0;
  std::int32_t delta = 0;
  std::string name;
  QUORVEL_RECORD(SmallRecord, id, parent, size, delta, name)
};

std::vector<SmallRecord> make_records() {
  std::vector<SmallRecord> records;
  records.reserve(100'000);
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    records.push_back({i, i / 10, std::uint64_t{i} * 4096, static_cast<std::int32_t>(i % 200) - 100,
                       "track " + std::to_string(i)});
  }
  return records;
}

void BM_EncodeList(benchmark::State& state) {
  auto records = make_records();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Bytes out = encode_compact(records);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * records.size());
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_EncodeList)->Unit(benchmark::kMillisecond);

void BM_DecodeList(benchmark::State& state) {
  Bytes encoded = encode_compact(make_records());
  for (auto _ : state) {
    auto decoded = decode_compact<std::vector<SmallRecord>>(encoded);
    benchmark::DoNotOptimize(decoded->data());
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
  state.SetBytesProcessed(state.iterations() * encoded.size());
}
BENCHMARK(BM_DecodeList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
