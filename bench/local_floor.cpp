#include "least_work.hpp"

namespace
{
const int anchor = 0;
}  // namespace

extern "C" const void * brenquil_bench_local_static_address(void) {return &anchor;}
