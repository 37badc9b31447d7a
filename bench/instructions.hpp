// Instruction counts per operation, which unlike times do not move with the machine's load.
//
// scripts/bench runs the benchmark programs a second time under callgrind (--collect-atstart=no)
// with BENCH_COUNT_INSTRUCTIONS=1. In that run every benchmark does a fixed, small number of
// iterations (a count does not get steadier with more), collection is switched on around each
// single operation only, so the clock reads, preparation and tidying of the harness stay out, and
// each benchmark ends in a callgrind dump labelled
//   "<operation>/<variant>/<size> operations=<N>"
// which bench/report.py divides. What switching collection costs per operation is measured once
// by the benchmark "instruction_overhead/empty/0" (an empty operation) and taken off every row.
#pragma once

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>

namespace bench::instructions
{

inline bool counting()
{
  static const bool on = RUNNING_ON_VALGRIND && std::getenv("BENCH_COUNT_INSTRUCTIONS") != nullptr;
  return on;
}

// Iterations of a benchmark of `size` in the counting run: enough that what varies from call to
// call (the allocator's bins, say) averages out, few enough that the rows of ten thousand elements
// and more, whose single operation is already long and even, stay within seconds under callgrind.
inline size_t iterations_for(size_t size)
{
  return std::clamp<size_t>(20000 / (size + 1), 1, 1000);
}

// Whether to run an operation once uncounted first, so that one-off work of a first call (the
// heap growing to hold it) stays out: not needed, and slow under callgrind, for the long
// operations that run once.
inline bool warm_up(const benchmark::State & state)
{
  return state.max_iterations > 1;
}

// Batched benchmarks run at most this many operations per iteration when counting: each one
// costs the same instructions whatever the batch, and a full batch of a million-element row
// would take minutes.
constexpr size_t kCountingBatch = 8;

// The benchmark running on this thread, set by bench::add for the dump's label.
inline std::string & current_benchmark()
{
  static thread_local std::string name;
  return name;
}

// Runs `operation` with collection switched on around it alone.
template<typename Operation>
inline void collect(Operation && operation)
{
  CALLGRIND_TOGGLE_COLLECT;
  operation();
  CALLGRIND_TOGGLE_COLLECT;
}

inline void dump(size_t operations)
{
  const std::string label = current_benchmark() + " operations=" + std::to_string(operations);
  CALLGRIND_DUMP_STATS_AT(label.c_str());
}

}  // namespace bench::instructions
