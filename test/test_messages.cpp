#include <gtest/gtest.h>

#include "allocator_fixture.hpp"
#include "brenquil_interfaces/srv/slave_control.h"

using MessagesTest = AllocatorTest;

TEST_F(MessagesTest, CreatedRequestIsEmptyAndComesFromTheDefaultAllocator)
{
  brenquil_interfaces__srv__SlaveControl_Request * request =
    brenquil_interfaces__srv__SlaveControl_Request__create();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->slave_ids.size, 0u);
  EXPECT_EQ(request->slave_ids.data, nullptr);
  EXPECT_EQ(request->command, 0u);
  EXPECT_EQ(test_allocator::live_blocks(), 1u);
  brenquil_interfaces__srv__SlaveControl_Request__destroy(request);
  EXPECT_EQ(test_allocator::live_blocks(), 0u);
}
