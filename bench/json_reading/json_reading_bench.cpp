// The bounded reader (`parse_json_strict`, `parse_json_bounded`) on 1 MiB of empty objects and on
// one object of 1 MiB of members, with the JSON library's plain reader on the same text as the
// reference (`Reference*`). Compare bytes/s: the bounded reader does the same work plus its
// depth, duplicate-key and NUL checks, so its rows stay within a small factor of the reference;
// a reader that rescans containers falls behind by orders of magnitude.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"

namespace corvane {
namespace {

constexpr std::size_t kSize = 1024 * 1024;

const std::string& many_objects() {
  static const std::string text = [] {
    std::string out = "[";
    while (out.size() < kSize) out += "{},";
    return out + "{}]";
  }();
  return text;
}

const std::string& many_members() {
  static const std::string text = [] {
    std::string out = "{";
    for (int i = 0; out.size() < kSize; ++i) out += "\"k" + std::to_string(i) + "\":{},";
    return out + "\"last\":[]}";
  }();
  return text;
}

template <const std::string& (*Text)()>
void BM_Strict(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_json_strict(Text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text().size()));
}

template <const std::string& (*Text)()>
void BM_Bounded(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_json_bounded(Text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text().size()));
}

template <const std::string& (*Text)()>
void BM_Reference(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(Text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text().size()));
}

BENCHMARK_TEMPLATE(BM_Strict, many_objects)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Bounded, many_objects)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Reference, many_objects)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Strict, many_members)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Bounded, many_members)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Reference, many_members)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
