/*
 * Defines the executable's own static-address getter and request descriptor.
 */
#include "least_work.hpp"
#include "least_work_accessors.hpp"

BRENQUIL_BENCH_DEFINE_LEAST_ACCESSORS(brenquil_bench_local_static_address,
  brenquil_bench_local_request_members)
