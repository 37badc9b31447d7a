// How a fuzz target says that a property broke: a crash, which is what libFuzzer records and the
// replay fails on.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : fuzz::fail(#condition, __FILE__, __LINE__))

namespace fuzz
{

[[noreturn]] inline void fail(const char * condition, const char * file, int line)
{
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
  std::abort();
}

}  // namespace fuzz
