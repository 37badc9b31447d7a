// Running and naming of the benchmarks.
//
// Every benchmark is registered as "<operation>/<variant>/<size>": variant "lib" calls the
// library, "hand" does the same dependency calls and allocations written out here, "dso" runs
// that same code from a shared library of its own (least_work.hpp), "floor" the least the
// hardware could do. scripts/bench pairs the variants of one operation and size.
// Each reports two counters: "allocs", allocations (allocate, zero_allocate and reallocate of the
// rcutils default allocator) per operation, and "ops", operations per timed iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include "instructions.hpp"
#include "test_allocator.hpp"

namespace bench
{

inline void report(benchmark::State & state, size_t allocations, size_t ops_per_iteration)
{
  const double operations = static_cast<double>(state.iterations()) * ops_per_iteration;
  state.counters["allocs"] = operations > 0 ? static_cast<double>(allocations) / operations : 0;
  state.counters["ops"] = static_cast<double>(ops_per_iteration);
}

// For operations that leave their arguments as they found them: one call per iteration.
template<typename Operation>
void repeat(benchmark::State & state, Operation operation)
{
  const size_t before = test_allocator::allocations();
  if (instructions::counting()) {
    if (instructions::warm_up(state)) {
      operation();
    }
    for (auto _ : state) {
      instructions::collect(operation);
    }
    instructions::dump(static_cast<size_t>(state.iterations()));
  } else {
    for (auto _ : state) {
      operation();
    }
  }
  report(state, test_allocator::allocations() - before, 1);
}

// For operations that consume what they are given (init needs raw storage, fini a full sequence,
// a growing copy an empty output): each iteration prepares `batch` arguments untimed, times the
// operation over all of them, and tidies up untimed. Needs UseManualTime() at registration.
// Batching keeps the clock reads negligible next to the shortest operations.
template<typename Prepare, typename Operation, typename Tidy>
void batched(benchmark::State & state, size_t batch, Prepare prepare, Operation operation,
  Tidy tidy)
{
  size_t allocations = 0;
  if (instructions::counting()) {
    batch = std::min(batch, instructions::kCountingBatch);
    if (instructions::warm_up(state)) {
      prepare(0);
      operation(0);
      tidy(0);
    }
    for (auto _ : state) {
      for (size_t i = 0; i < batch; ++i) {
        prepare(i);
      }
      for (size_t i = 0; i < batch; ++i) {
        instructions::collect([&] { operation(i); });
      }
      state.SetIterationTime(1e-9 * static_cast<double>(batch));
      for (size_t i = 0; i < batch; ++i) {
        tidy(i);
      }
    }
    instructions::dump(static_cast<size_t>(state.iterations()) * batch);
    report(state, 0, batch);
    return;
  }
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i) {
      prepare(i);
    }
    const size_t before = test_allocator::allocations();
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < batch; ++i) {
      operation(i);
    }
    const auto end = std::chrono::steady_clock::now();
    allocations += test_allocator::allocations() - before;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    for (size_t i = 0; i < batch; ++i) {
      tidy(i);
    }
  }
  report(state, allocations, batch);
}

template<typename Function>
benchmark::internal::Benchmark * add(const std::string & operation, const char * variant,
  size_t size, Function && function)
{
  const std::string name = operation + "/" + variant + "/" + std::to_string(size);
  auto * registered = benchmark::RegisterBenchmark(name.c_str(),
    [name, function = std::forward<Function>(function)](benchmark::State & state) {
      instructions::current_benchmark() = name;
      function(state);
    });
  if (instructions::counting()) {
    registered->Iterations(
      static_cast<benchmark::IterationCount>(instructions::iterations_for(size)));
  }
  return registered;
}

// Registers `body(state, size, std::type_identity<Impl>{})` for the library, the by-hand
// implementation and its shared-library copy, and once more for `Floor` unless it is void.
template<typename Lib, typename Hand, typename Dso, typename Floor, typename Body>
void add_variants(const std::string & operation, size_t size, bool manual_time, Body body)
{
  auto add_one = [&](const char * variant, auto implementation) {
    auto * registered =
      add(operation, variant, size, [body, size, implementation](benchmark::State & state) {
        body(state, size, implementation);
      });
    if (manual_time) {
      registered->UseManualTime();
    }
  };
  add_one("lib", std::type_identity<Lib>{});
  add_one("hand", std::type_identity<Hand>{});
  add_one("dso", std::type_identity<Dso>{});
  if constexpr (!std::is_void_v<Floor>) {
    add_one("floor", std::type_identity<Floor>{});
  }
}

void register_messages();
void register_sequences();
void register_introspection();

}  // namespace bench
