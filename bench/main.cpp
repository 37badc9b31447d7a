#include <benchmark/benchmark.h>
#include <malloc.h>

#include "harness.hpp"

int main(int argc, char ** argv)
{
  // Keep every block of up to 32 MiB (a million requests) on the heap and never give the heap
  // back to the kernel. Otherwise whether a repetition starts on memory that the last tidy-up
  // trimmed away depends on what ran before it, and the page faults of fresh memory (the same
  // for the library and its baselines) decide the large sequence rows, which then flip between
  // runs by a factor of two or more.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, -1);

  if (bench::instructions::counting()) {
    // What switching collection around an operation costs, taken off every row by the report.
    bench::add("instruction_overhead", "empty", 0,
      [](benchmark::State & state) { bench::repeat(state, [] {}); });
  }
  bench::register_messages();
  bench::register_sequences();
  bench::register_introspection();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::AddCustomContext("allocator", "counting stand-in; one header per block");
  benchmark::AddCustomContext("heap", "glibc: mmap threshold 32 MiB, no trimming");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
