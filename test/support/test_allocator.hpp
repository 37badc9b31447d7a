// A counting, fault-injecting stand-in for the rcutils default allocator.
//
// Linking test_allocator.cpp into a test executable defines rcutils_get_default_allocator there;
// the executable's definition wins over librcutils' for every module of the process, so the
// message library and rosidl_runtime_c both allocate through it. Blocks given back are poisoned
// first, and reallocate always moves the block, so a pointer kept past either reads garbage.
#pragma once

#include <cstddef>

namespace test_allocator
{

struct Counts
{
  size_t allocate = 0;       // calls of allocate
  size_t zero_allocate = 0;  // calls of zero_allocate
  size_t reallocate = 0;     // calls of reallocate
  size_t deallocate = 0;     // calls of deallocate, NULL included
  size_t deallocate_null = 0;
};

// Forgets all counts and the failure plan; blocks still live stay counted as live.
void reset();

// Makes the k-th allocation from now fail (1 = the next one); 0 disables. Allocate, zero_allocate
// and reallocate all count as allocations.
void fail_nth(size_t k);

// Makes every allocation from now fail until reset() or fail_nth().
void fail_all();

// True when a planned failure has been delivered since the last reset() or fail_nth().
bool failure_delivered();

Counts counts();
size_t allocations();  // allocate + zero_allocate + reallocate since reset()
size_t live_blocks();  // blocks handed out and not yet given back
size_t live_bytes();

}  // namespace test_allocator
