// GoogleTest fixture over the test allocator: every test starts with fresh counts and ends with
// no block left live.
#pragma once

#include <gtest/gtest.h>

#include "test_allocator.hpp"

class AllocatorTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    test_allocator::reset();
    live_at_start_ = test_allocator::live_blocks();
  }

  void TearDown() override
  {
    test_allocator::reset();
    EXPECT_EQ(test_allocator::live_blocks(), live_at_start_) << "blocks leaked by this test";
  }

private:
  size_t live_at_start_ = 0;
};
