#pragma once
// How the vault-scale view benchmarks run: each view at every size of
// `kSizes`, and the form it replaced at 10,000 pages only, fewer times,
// since it is slow. Kept apart from the synthetic vault, which tests use too.
//
//   BENCHMARK(BM_View<true>)->Apply(cache_bench::baseline);
//   BENCHMARK(BM_View<false>)->Apply(cache_bench::sizes);

#include <benchmark/benchmark.h>

#include "synthetic_vault.hpp"

namespace nolvi::cache_bench {

inline void sizes(benchmark::internal::Benchmark* b) {
  for (int pages : kSizes) b->Arg(pages);
  b->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
}

inline void baseline(benchmark::internal::Benchmark* b) {
  b->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
}

}  // namespace nolvi::cache_bench
