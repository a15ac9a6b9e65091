// QAR::Array<QAR::String> appends. Growth is exact-fit, so past the first 8 every append
// replaces the block and transfers all elements: appending N strings costs O(N^2)
// element transfers. The reserved variant shows the same appends without that cost.
//
//   build/bench/array_bench --benchmark_filter=Append
#include <benchmark/benchmark.h>

#include "qararryi"
#include "qarstring.h"

namespace {

const QAR::String kValue("SECTION.ENTRY=some configuration value");

void BM_AppendStrings(benchmark::State &state) {
    const unsigned n = unsigned(state.range(0));
    for (auto _ : state) {
        QAR::Array<QAR::String> a;
        for (unsigned k = 0; k < n; ++k) a.append(kValue);
        benchmark::DoNotOptimize(a.getData());
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppendStrings)->RangeMultiplier(4)->Range(8, 2048)->Complexity();

void BM_AppendStringsReserved(benchmark::State &state) {
    const unsigned n = unsigned(state.range(0));
    for (auto _ : state) {
        QAR::Array<QAR::String> a;
        a.reserveCapacity(n);
        for (unsigned k = 0; k < n; ++k) a.append(kValue);
        benchmark::DoNotOptimize(a.getData());
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppendStringsReserved)->RangeMultiplier(4)->Range(8, 2048)->Complexity();

}  // namespace
