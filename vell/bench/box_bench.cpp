// The cost of value blocks in bulk: a vector of N numbers made and dropped,
// again and again on one thread. Up to the thread's own list this is the
// list's cost; past it every batch goes through the process-wide pool, and
// past a few megabytes the pool also gives idle memory back to the system
// and takes it again, which is what the larger sizes show.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "vell/value.hpp"

namespace {

void make_and_drop(benchmark::State& state) {
  const auto count = static_cast<std::int64_t>(state.range(0));
  for (auto _ : state) {
    std::vector<vell::ValueRef> items;
    items.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
      items.push_back(vell::ValueRef::make(vell::Value::integer(i)));
    vell::ValueRef vector = vell::ValueRef::make(vell::Value::vector(std::move(items)));
    benchmark::DoNotOptimize(vector);
  }
  state.counters["s/value"] =
      benchmark::Counter(static_cast<double>(state.iterations() * count),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

bool register_box() {
  auto* bench = benchmark::RegisterBenchmark("box/vector", make_and_drop);
  for (const std::int64_t count : {100, 10000, 100000, 1000000, 10000000}) bench->Arg(count);
  bench->Unit(benchmark::kMillisecond);
  return true;
}

[[maybe_unused]] const bool registered = register_box();

}  // namespace
