// The least work some operations could do. brenquil_bench_least_work (a shared library built
// like the deliverables) holds what a library function at least costs; local_floor.cpp, compiled
// into the benchmark itself, the same without the library boundary. Both are apart from the
// benchmarks, so calling them is a real call the optimiser cannot see through.
#pragma once

#include "rosidl_typesupport_introspection_c/message_introspection.h"

extern "C" {

// Return the address of a static object and nothing else: what a warm getter must at least do.
const void * brenquil_bench_static_address(void);          // in the shared library
const void * brenquil_bench_local_static_address(void);    // in the benchmark executable

// A request descriptor of the same shape as the library's, whose slave_ids accessors do only what
// the descriptor contract asks of them (resize re-creates the block, assign and fetch move one
// byte), reached through the same kind of indirect calls into a shared library.
extern const rosidl_typesupport_introspection_c__MessageMembers brenquil_bench_least_request_members;

}
