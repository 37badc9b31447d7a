#include <benchmark/benchmark.h>

#include "harness.hpp"

int main(int argc, char ** argv)
{
  bench::register_messages();
  bench::register_sequences();
  bench::register_introspection();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::AddCustomContext("allocator", "counting stand-in; one header per block");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
