// The least work some operations could do, compiled apart from the benchmarks so that calling
// them is a real call the optimiser cannot see through.
//
// Two copies of the same code: local_floor.cpp links it into the benchmark executable, and the
// shared library brenquil_bench_least_work, built with the deliverables' flags, holds it behind a
// library boundary. Their difference is what any library pays for being one (a call through the
// procedure linkage table, a far indirect call, the stack protector); the rest of the library's
// time over the by-hand baseline is its own.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "brenquil_interfaces/srv/detail/slave_control__struct.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"

#define BRENQUIL_BENCH_EXPORT __attribute__((visibility("default")))

#define BRENQUIL_BENCH_DECLARE_LEAST_WORK(NAME, MSG, SEQ) \
  BRENQUIL_BENCH_EXPORT bool NAME##__init(MSG * msg); \
  BRENQUIL_BENCH_EXPORT void NAME##__fini(MSG * msg); \
  BRENQUIL_BENCH_EXPORT bool NAME##__are_equal(const MSG * lhs, const MSG * rhs); \
  BRENQUIL_BENCH_EXPORT bool NAME##__copy(const MSG * input, MSG * output); \
  BRENQUIL_BENCH_EXPORT MSG * NAME##__create(void); \
  BRENQUIL_BENCH_EXPORT void NAME##__destroy(MSG * msg); \
  BRENQUIL_BENCH_EXPORT bool NAME##__Sequence__init(SEQ * array, size_t size); \
  BRENQUIL_BENCH_EXPORT void NAME##__Sequence__fini(SEQ * array); \
  BRENQUIL_BENCH_EXPORT bool NAME##__Sequence__are_equal(const SEQ * lhs, const SEQ * rhs); \
  BRENQUIL_BENCH_EXPORT bool NAME##__Sequence__copy(const SEQ * input, SEQ * output); \
  BRENQUIL_BENCH_EXPORT SEQ * NAME##__Sequence__create(size_t size); \
  BRENQUIL_BENCH_EXPORT void NAME##__Sequence__destroy(SEQ * array);

extern "C"
{
// Return the address of a static object and nothing else: what a warm getter must at least do.
const void * brenquil_bench_local_static_address(void);
BRENQUIL_BENCH_EXPORT const void * brenquil_bench_static_address(void);

// Request descriptors of the same shape as the library's, whose slave_ids accessors do only what
// the descriptor contract asks of them: resize re-creates the block, assign and fetch move a byte.
extern const rosidl_typesupport_introspection_c__MessageMembers
  brenquil_bench_local_request_members;
BRENQUIL_BENCH_EXPORT extern const rosidl_typesupport_introspection_c__MessageMembers
  brenquil_bench_least_request_members;

// The by-hand message and sequence operations of kinds.hpp, compiled into the shared library.
BRENQUIL_BENCH_DECLARE_LEAST_WORK(brenquil_bench_least__SlaveControl_Request,
  brenquil_interfaces__srv__SlaveControl_Request,
  brenquil_interfaces__srv__SlaveControl_Request__Sequence)
BRENQUIL_BENCH_DECLARE_LEAST_WORK(brenquil_bench_least__SlaveControl_Response,
  brenquil_interfaces__srv__SlaveControl_Response,
  brenquil_interfaces__srv__SlaveControl_Response__Sequence)
}
