// Lifecycle of the request and response records: create, init on caller storage, comparison,
// copy, and every allocation failure of the operations that allocate.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "allocator_fixture.hpp"
#include "brenquil_interfaces/srv/slave_control.h"
#include "fault_sweep.hpp"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"

namespace
{

using Request = brenquil_interfaces__srv__SlaveControl_Request;
using Response = brenquil_interfaces__srv__SlaveControl_Response;

using MessagesTest = AllocatorTest;

// Replaces the ids. The old sequence is finalised first because init sets the fields afresh and
// would lose a block still held, so msg must be initialised or zeroed on entry. A failing
// ASSERT_TRUE leaves only this helper; the caller carries on with the failure recorded.
void set_slave_ids(Request & msg, const std::vector<uint8_t> & ids)
{
  rosidl_runtime_c__uint8__Sequence__fini(&msg.slave_ids);
  ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&msg.slave_ids, ids.size()));
  // An empty vector may return a null data(), which memcpy must not be given even for a length of
  // zero.
  if (!ids.empty()) {
    std::memcpy(msg.slave_ids.data, ids.data(), ids.size());
  }
}

// Works like set_slave_ids but copies value by value: std::vector<bool> packs its elements and
// offers no plain bool array to memcpy from.
void set_success(Response & msg, const std::vector<bool> & values)
{
  rosidl_runtime_c__boolean__Sequence__fini(&msg.success);
  ASSERT_TRUE(rosidl_runtime_c__boolean__Sequence__init(&msg.success, values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    msg.success.data[i] = values[i];
  }
}

// No fini is needed here, unlike for the sequences, because assign reuses the string's own buffer
// through reallocation. The message must have been initialised before.
void set_message(Response & msg, const char * text)
{
  ASSERT_TRUE(rosidl_runtime_c__String__assign(&msg.message, text));
}

// Reads the ids by pointer range. For an empty sequence both ends are the same null pointer, which
// gives an empty vector.
std::vector<uint8_t> slave_ids_of(const Request & msg)
{
  return std::vector<uint8_t>(msg.slave_ids.data, msg.slave_ids.data + msg.slave_ids.size);
}

std::vector<bool> success_of(const Response & msg)
{
  return std::vector<bool>(msg.success.data, msg.success.data + msg.success.size);
}

// Takes the length from the size field, not from the terminator, so a wrong size shows up in the
// comparison as well as wrong characters.
std::string message_of(const Response & msg)
{
  return std::string(msg.message.data, msg.message.size);
}

// Records on the stack, initialised from zero-filled storage and finalised on scope exit.
struct LiveRequest
{
  // EXPECT_TRUE rather than ASSERT_TRUE, since the fatal gtest assertions return from the function
  // and cannot be used in a constructor.
  LiveRequest() { EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__init(&msg)); }
  // Delegates to the default constructor, so the record is initialised before set_slave_ids
  // finalises and rebuilds its ids.
  LiveRequest(const std::vector<uint8_t> & ids, uint8_t command)
  : LiveRequest()
  {
    set_slave_ids(msg, ids);
    msg.command = command;
  }
  ~LiveRequest() { brenquil_interfaces__srv__SlaveControl_Request__fini(&msg); }
  // The braces zero the storage before the constructor body runs. Init does not write command, so
  // without them a fresh request would compare with an indeterminate byte.
  Request msg{};
};

struct LiveResponse
{
  LiveResponse() { EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Response__init(&msg)); }
  LiveResponse(const std::vector<bool> & success, const char * text)
  : LiveResponse()
  {
    set_success(msg, success);
    set_message(msg, text);
  }
  ~LiveResponse() { brenquil_interfaces__srv__SlaveControl_Response__fini(&msg); }
  // Zeroed so that the destructor can still finalise the record if init fails in the constructor.
  Response msg{};
};

TEST_F(MessagesTest, CreatedRequestIsEmptyAndComesFromTheDefaultAllocator)
{
  brenquil_interfaces__srv__SlaveControl_Request * request =
    brenquil_interfaces__srv__SlaveControl_Request__create();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->slave_ids.size, 0u);
  EXPECT_EQ(request->slave_ids.data, nullptr);
  // Init leaves command as it finds it, so this zero has to come from the storage that create
  // obtains.
  EXPECT_EQ(request->command, 0u);
  // The record itself is the single block; an empty id sequence has no storage of its own.
  EXPECT_EQ(test_allocator::live_blocks(), 1u);
  brenquil_interfaces__srv__SlaveControl_Request__destroy(request);
  EXPECT_EQ(test_allocator::live_blocks(), 0u);
}

TEST_F(MessagesTest, CreatedResponseHasNoResultsAndAnEmptyMessage)
{
  Response * response = brenquil_interfaces__srv__SlaveControl_Response__create();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->success.data, nullptr);
  EXPECT_EQ(response->success.size, 0u);
  EXPECT_EQ(response->success.capacity, 0u);
  // An empty string still owns a buffer for its terminator, whereas an empty result sequence has a
  // null data pointer.
  ASSERT_NE(response->message.data, nullptr);
  EXPECT_EQ(response->message.size, 0u);
  EXPECT_EQ(response->message.data[0], '\0');
  brenquil_interfaces__srv__SlaveControl_Response__destroy(response);
  EXPECT_EQ(test_allocator::live_blocks(), 0u);
}

TEST_F(MessagesTest, InitKeepsTheCommandByteOfTheStorage)
{
  Request msg;
  // Garbage in the storage makes the null and zero expectations below meaningful: they hold only
  // if init wrote those fields. The command is set afterwards to a value that must survive.
  std::memset(&msg, 0xA5, sizeof msg);
  msg.command = 9;
  ASSERT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__init(&msg));
  EXPECT_EQ(msg.command, 9u);
  EXPECT_EQ(msg.slave_ids.data, nullptr);
  EXPECT_EQ(msg.slave_ids.size, 0u);
  EXPECT_EQ(msg.slave_ids.capacity, 0u);

  // Finalised and initialised again, a request still carries its command.
  set_slave_ids(msg, {4, 5});
  // Fini releases the ids but must leave the command byte alone, which the next check confirms
  // before init runs again.
  brenquil_interfaces__srv__SlaveControl_Request__fini(&msg);
  EXPECT_EQ(msg.command, 9u);
  ASSERT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__init(&msg));
  EXPECT_EQ(msg.command, 9u);
  EXPECT_EQ(msg.slave_ids.size, 0u);
  brenquil_interfaces__srv__SlaveControl_Request__fini(&msg);
}

template<typename M>
struct EqualityCase
{
  const char * name;
  std::function<void(M &, M &)> prepare;  // given two fresh records
  bool equal;
};

// Runs each case on its own pair of records and compares them in both directions, then one with
// itself. Live is the owning wrapper around M; it appears in no parameter, so callers have to name
// both template arguments.
template<typename M, typename Live>
void check_equality(const std::vector<EqualityCase<M>> & cases,
  bool (*are_equal)(const M *, const M *))
{
  for (const EqualityCase<M> & c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that both records are finalised before the next case and no
    // content carries over.
    Live lhs;
    Live rhs;
    c.prepare(lhs.msg, rhs.msg);
    EXPECT_EQ(are_equal(&lhs.msg, &rhs.msg), c.equal);
    EXPECT_EQ(are_equal(&rhs.msg, &lhs.msg), c.equal) << "comparison is not symmetric";
    EXPECT_TRUE(are_equal(&lhs.msg, &lhs.msg)) << "a record differs from itself";
  }
}

TEST_F(MessagesTest, RequestsAreEqualExactlyWhenIdsAndCommandAgree)
{
  check_equality<Request, LiveRequest>(
    {
      {"fresh", [](Request &, Request &) {}, true},
      {"command differs", [](Request &, Request & r) { r.command = 1; }, false},
      {"same ids and command",
        [](Request & l, Request & r) {
          // The two sequences have separate buffers with the same values, so the comparison has to
          // look at the contents and not at the pointers.
          set_slave_ids(l, {1, 2, 3});
          set_slave_ids(r, {1, 2, 3});
          l.command = r.command = 7;
        },
        true},
      {"last id differs",
        [](Request & l, Request & r) {
          // The difference sits in the last of three ids, so a comparison that stops early would
          // miss it.
          set_slave_ids(l, {1, 2, 3});
          set_slave_ids(r, {1, 2, 4});
        },
        false},
      {"ids are a prefix",
        [](Request & l, Request & r) {
          // The first two ids agree and only the sizes, 3 and 2, tell the records apart. The
          // reversed comparison also puts the shorter one on the left.
          set_slave_ids(l, {1, 2, 3});
          set_slave_ids(r, {1, 2});
        },
        false},
      {"empty against one id 0", [](Request &, Request & r) { set_slave_ids(r, {0}); }, false},
    },
    brenquil_interfaces__srv__SlaveControl_Request__are_equal);
}

TEST_F(MessagesTest, ResponsesAreEqualExactlyWhenResultsAndMessageAgree)
{
  check_equality<Response, LiveResponse>(
    {
      {"fresh", [](Response &, Response &) {}, true},
      {"same results and message",
        [](Response & l, Response & r) {
          set_success(l, {true, false});
          set_success(r, {true, false});
          set_message(l, "done");
          set_message(r, "done");
        },
        true},
      {"one result differs",
        [](Response & l, Response & r) {
          // Only the second result differs; the messages are both still empty.
          set_success(l, {true, false});
          set_success(r, {true, true});
        },
        false},
      {"fewer results",
        [](Response & l, Response & r) {
          set_success(l, {true, false});
          set_success(r, {true});
        },
        false},
      {"message differs",
        [](Response & l, Response & r) {
          // Both texts have four characters, so the size cannot decide and the last character has
          // to be compared.
          set_message(l, "done");
          set_message(r, "dona");
        },
        false},
      {"message is a prefix",
        [](Response & l, Response & r) {
          // Here the sizes are 4 and 3 and the shared characters agree, so the length has to
          // count.
          set_message(l, "done");
          set_message(r, "don");
        },
        false},
    },
    brenquil_interfaces__srv__SlaveControl_Response__are_equal);
}

TEST_F(MessagesTest, CopiedRequestComparesEqualAndReplacesTheOldContent)
{
  LiveRequest input({1, 2, 3}, 7);
  // An empty output must gain storage for three ids, while one that holds five must shrink its
  // size to 3 and show no leftover 9.
  for (const std::vector<uint8_t> & old_ids : {std::vector<uint8_t>{}, {9, 9, 9, 9, 9}}) {
    SCOPED_TRACE("output held " + std::to_string(old_ids.size()) + " ids");
    LiveRequest output(old_ids, 1);
    ASSERT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__copy(&input.msg, &output.msg));
    EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__are_equal(&input.msg, &output.msg));
    EXPECT_EQ(slave_ids_of(output.msg), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(output.msg.command, 7u);
    EXPECT_NE(output.msg.slave_ids.data, input.msg.slave_ids.data) << "ids shared, not copied";
  }
  // Neither copy may have altered its source.
  EXPECT_EQ(slave_ids_of(input.msg), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(MessagesTest, CopiedResponseComparesEqualAndOwnsItsStorage)
{
  LiveResponse input({true, false, true}, "all good");
  // The results grow from one to three while the text shrinks to the eight characters of "all
  // good", so both directions are covered in one copy.
  LiveResponse output({false}, "stale text that is longer");
  ASSERT_TRUE(brenquil_interfaces__srv__SlaveControl_Response__copy(&input.msg, &output.msg));
  EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Response__are_equal(&input.msg, &output.msg));
  EXPECT_EQ(success_of(output.msg), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(message_of(output.msg), "all good");
  // Each record finalises its own buffers at scope exit; a shared one would be released twice.
  EXPECT_NE(output.msg.success.data, input.msg.success.data);
  EXPECT_NE(output.msg.message.data, input.msg.message.data);
}

TEST_F(MessagesTest, CopyOntoItselfKeepsTheRecordAndAllocatesNothing)
{
  // The runtime's string copy reallocates before it reads, so a self-copy that reached it
  // would read freed text.
  LiveRequest request({1, 2, 3}, 7);
  LiveResponse response({true, false}, "a message long enough to need its own block");
  // Clears the counts left by building the two records, so the zero expected below concerns the
  // copies alone.
  test_allocator::reset();
  EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__copy(&request.msg, &request.msg));
  EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Response__copy(&response.msg, &response.msg));
  EXPECT_EQ(test_allocator::allocations(), 0u);
  EXPECT_EQ(slave_ids_of(request.msg), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(request.msg.command, 7u);
  EXPECT_EQ(success_of(response.msg), (std::vector<bool>{true, false}));
  EXPECT_EQ(message_of(response.msg), "a message long enough to need its own block");
}

TEST_F(MessagesTest, CreateSweepGivesNullAndLeavesNothing)
{
  auto request_points = sweep_allocation_failures([](FaultPoint & point) {
    Request * msg =
      point.run([] { return brenquil_interfaces__srv__SlaveControl_Request__create(); });
    // Ties the outcome to the injected failure: create returns null on a pass where the failure
    // was delivered, and a record on a pass where it was not.
    EXPECT_EQ(msg == nullptr, point.delivered());
    EXPECT_EQ(test_allocator::live_blocks(), msg == nullptr ? 0u : 1u);
    // Called without a branch because destroy accepts null.
    brenquil_interfaces__srv__SlaveControl_Request__destroy(msg);
  });
  EXPECT_EQ(request_points, 1u) << "a request is one block";

  auto response_points = sweep_allocation_failures([](FaultPoint & point) {
    Response * msg =
      point.run([] { return brenquil_interfaces__srv__SlaveControl_Response__create(); });
    EXPECT_EQ(msg == nullptr, point.delivered());
    // Only the failed pass has a fixed count to check here. It catches a record block left behind
    // when the message allocation fails.
    if (msg == nullptr) {
      EXPECT_EQ(test_allocator::live_blocks(), 0u);
    }
    brenquil_interfaces__srv__SlaveControl_Response__destroy(msg);
  });
  // The result sequence starts without storage and so adds no failure point.
  EXPECT_EQ(response_points, 2u) << "a response is its record and its message text";
}

// A failed init finalises only the fields it had initialised: on storage that was never zeroed
// the later fields hold garbage, and finalising them would hand that garbage to deallocate (the
// test allocator aborts on a block it did not hand out).
TEST_F(MessagesTest, FailedResponseInitLeavesNothingEvenOnGarbageStorage)
{
  for (const int fill : {0x00, 0xA5}) {
    SCOPED_TRACE("storage filled with " + std::to_string(fill));
    // The record lives on the stack inside the callback, so each pass starts from freshly filled
    // storage and only init's own allocations are swept.
    size_t points = sweep_allocation_failures([fill](FaultPoint & point) {
      Response msg;
      std::memset(&msg, fill, sizeof msg);
      const bool ok =
        point.run([&] { return brenquil_interfaces__srv__SlaveControl_Response__init(&msg); });
      EXPECT_EQ(ok, !point.delivered());
      if (ok) {
        EXPECT_EQ(message_of(msg), "");
        brenquil_interfaces__srv__SlaveControl_Response__fini(&msg);
      } else {
        EXPECT_EQ(test_allocator::live_blocks(), 0u);
        // With the 0xA5 fill the failed record may still hold garbage pointers, so it is dropped
        // without fini.
        if (fill == 0) {
          // Zeroed storage stays finalisable after the failure.
          brenquil_interfaces__srv__SlaveControl_Response__fini(&msg);
        }
      }
    });
    // Create has two points and init one: the record block is missing here, which leaves the
    // message text.
    EXPECT_EQ(points, 1u);
  }
}

TEST_F(MessagesTest, FailedRequestCopyLeavesTheCommandUncopied)
{
  LiveRequest input({1, 2, 3}, 7);
  size_t points = sweep_allocation_failures([&](FaultPoint & point) {
    // The output starts without ids so that the copy must allocate, and its command 42 differs
    // from the input's 7 so that a copied command would show.
    LiveRequest output({}, 42);
    const bool ok = point.run([&] {
      return brenquil_interfaces__srv__SlaveControl_Request__copy(&input.msg, &output.msg);
    });
    EXPECT_EQ(ok, !point.delivered());
    if (ok) {
      EXPECT_TRUE(
        brenquil_interfaces__srv__SlaveControl_Request__are_equal(&input.msg, &output.msg));
    } else {
      // The ids come first, so a failure there stops before the command.
      EXPECT_EQ(output.msg.command, 42u);
      EXPECT_EQ(output.msg.slave_ids.size, 0u);
    }
  });
  // The three ids need one allocation and the command byte none.
  EXPECT_EQ(points, 1u);
}

TEST_F(MessagesTest, FailedResponseCopyKeepsWhatWasCopiedBeforeTheFailure)
{
  LiveResponse input({true, false, true}, "all good");
  // Records that some pass failed at the message. Without it the test could succeed although that
  // branch was never taken.
  bool results_copied_message_not = false;
  size_t points = sweep_allocation_failures([&](FaultPoint & point) {
    // One result must grow to three and "old" to eight characters, so each field needs an
    // allocation that can fail.
    LiveResponse output({false}, "old");
    const bool ok = point.run([&] {
      return brenquil_interfaces__srv__SlaveControl_Response__copy(&input.msg, &output.msg);
    });
    EXPECT_EQ(ok, !point.delivered());
    if (ok) {
      EXPECT_TRUE(
        brenquil_interfaces__srv__SlaveControl_Response__are_equal(&input.msg, &output.msg));
      // Leaves only the callback; the sweep goes on by itself.
      return;
    }
    // Nothing is rolled back: either the results failed and nothing changed, or the message
    // failed after the results were copied.
    EXPECT_EQ(message_of(output.msg), "old");
    // Results equal to the input's mean that the failure came later, at the message. Otherwise the
    // output must still hold its single false.
    if (success_of(output.msg) == success_of(input.msg)) {
      results_copied_message_not = true;
    } else {
      EXPECT_EQ(success_of(output.msg), std::vector<bool>{false});
    }
  });
  EXPECT_EQ(points, 2u);
  EXPECT_TRUE(results_copied_message_not) << "no failure point fell on the message";
}

}  // namespace
