// Fail-the-k-th sweep over the test allocator.
//
// An operation is run once for every allocation it makes, each time with that allocation
// failing, and finally once with nothing failing. The operation prepares its own records with the
// allocator unarmed, arms the failure only around the call under test (FaultPoint::run), and checks
// the outcome itself: FaultPoint::delivered() tells it whether the call had to fail.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

#include "test_allocator.hpp"

class FaultPoint
{
public:
  explicit FaultPoint(size_t k)
  : k_(k)
  {
  }

  // Runs call with the k-th allocation it makes failing, and returns what call returned.
  // Allocations made before and after run() are not affected.
  template<typename Call>
  auto run(Call && call)
  {
    test_allocator::fail_nth(k_);
    auto result = std::forward<Call>(call)();
    delivered_ = test_allocator::failure_delivered();
    test_allocator::fail_nth(0);
    return result;
  }

  // True when run() met its planned failure, i.e. the call under test had to report one.
  bool delivered() const { return delivered_; }
  size_t k() const { return k_; }

private:
  size_t k_;
  bool delivered_ = false;
};

// Calls op(FaultPoint &) for k = 1, 2, … until a run in which the planned failure was not
// delivered, i.e. the operation made fewer than k allocations and succeeded. Returns the number of
// failure points, which is the number of allocations of a successful run. Each run must give back
// everything it took: a run that leaves a block live is reported here.
template<typename Op>
size_t sweep_allocation_failures(Op op, size_t limit = 1000)
{
  for (size_t k = 1; k <= limit; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    const size_t live_before = test_allocator::live_blocks();
    FaultPoint point(k);
    op(point);
    EXPECT_EQ(test_allocator::live_blocks(), live_before) << "blocks left live by this run";
    if (!point.delivered()) {
      return k - 1;
    }
  }
  ADD_FAILURE() << "still failing after " << limit << " failure points";
  return limit;
}
