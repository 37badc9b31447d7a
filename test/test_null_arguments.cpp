// Every function that takes a pointer to a record answers NULL with false or no action, and
// touches neither the allocator nor the valid record it may have been given beside the NULL.
// One table covers both message types, both sequence types and the descriptors' init and fini
// wrappers, which hand their storage to the message functions.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "allocator_fixture.hpp"
#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "brenquil_interfaces/srv/slave_control.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"

namespace
{

using Request = brenquil_interfaces__srv__SlaveControl_Request;
using Response = brenquil_interfaces__srv__SlaveControl_Response;
using RequestSequence = brenquil_interfaces__srv__SlaveControl_Request__Sequence;
using ResponseSequence = brenquil_interfaces__srv__SlaveControl_Response__Sequence;

// A call's outcome: the boolean it returned, or kNoResult for the functions that return nothing.
constexpr int kNoResult = -1;
// The value that result() in add_cases gives for false. A true becomes 1, which matches neither
// constant, so an unexpected success fails the case.
constexpr int kFalse = 0;

// The exported functions of one message type and its sequence, with a way to give a record
// content that a stray write would disturb, and to read that content back.
template<typename M, typename Q>
struct Api
{
  const char * name;
  bool (*init)(M *);
  void (*fini)(M *);
  bool (*are_equal)(const M *, const M *);
  bool (*copy)(const M *, M *);
  void (*destroy)(M *);
  bool (*sequence_init)(Q *, size_t);
  void (*sequence_fini)(Q *);
  bool (*sequence_are_equal)(const Q *, const Q *);
  bool (*sequence_copy)(const Q *, Q *);
  void (*sequence_destroy)(Q *);
  // Needs an initialised record that has no content yet.
  void (*fill)(M *, uint8_t seed);
  // Renders the content as text, so that a before and after comparison covers all the fields it
  // prints and a mismatch is readable.
  std::string (*describe)(const M &);
  // Gives the handle through which add_cases reaches the descriptor's init and fini wrappers.
  const rosidl_message_type_support_t * (*type_support)();
};

// Initialises the ids without finalising old ones, so it may be applied only once to a record.
// Seed 10 gives the ids 10, 11, 12 and the command 21; seed 20 gives 20, 21, 22 and 41.
void fill_request(Request * msg, uint8_t seed)
{
  ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&msg->slave_ids, 3));
  for (size_t i = 0; i < 3; ++i) {
    msg->slave_ids.data[i] = static_cast<uint8_t>(seed + i);
  }
  msg->command = static_cast<uint8_t>(seed * 2 + 1);
}

// Includes the capacity, so a change to the bookkeeping shows even when the ids stay the same.
std::string describe_request(const Request & msg)
{
  std::string text = "ids=";
  for (size_t i = 0; i < msg.slave_ids.size; ++i) {
    text += std::to_string(msg.slave_ids.data[i]) + ",";
  }
  return text + " cap=" + std::to_string(msg.slave_ids.capacity) +
    " command=" + std::to_string(msg.command);
}

// The seed's lowest bit decides the first result: seed 10 gives false, true and "reply 10", seed
// 21 gives true, true and "reply 21". As with fill_request, the record must not hold results yet.
void fill_response(Response * msg, uint8_t seed)
{
  ASSERT_TRUE(rosidl_runtime_c__boolean__Sequence__init(&msg->success, 2));
  msg->success.data[0] = (seed & 1) != 0;
  msg->success.data[1] = true;
  ASSERT_TRUE(
    rosidl_runtime_c__String__assign(&msg->message, ("reply " + std::to_string(seed)).c_str()));
}

std::string describe_response(const Response & msg)
{
  std::string text = "success=";
  for (size_t i = 0; i < msg.success.size; ++i) {
    text += msg.success.data[i] ? "1" : "0";
  }
  return text + " cap=" + std::to_string(msg.success.capacity) +
    " message=" + std::string(msg.message.data, msg.message.size);
}

// Initialised by position, so the order must follow Api. Fini and destroy have the same signature,
// and so do init and no other message function; swapping the first two would compile unnoticed.
const Api<Request, RequestSequence> kRequestApi{
  "Request",
  brenquil_interfaces__srv__SlaveControl_Request__init,
  brenquil_interfaces__srv__SlaveControl_Request__fini,
  brenquil_interfaces__srv__SlaveControl_Request__are_equal,
  brenquil_interfaces__srv__SlaveControl_Request__copy,
  brenquil_interfaces__srv__SlaveControl_Request__destroy,
  brenquil_interfaces__srv__SlaveControl_Request__Sequence__init,
  brenquil_interfaces__srv__SlaveControl_Request__Sequence__fini,
  brenquil_interfaces__srv__SlaveControl_Request__Sequence__are_equal,
  brenquil_interfaces__srv__SlaveControl_Request__Sequence__copy,
  brenquil_interfaces__srv__SlaveControl_Request__Sequence__destroy,
  fill_request,
  describe_request,
  rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Request,
};

// Same order as kRequestApi. The template arguments make the compiler reject a request function
// listed here by mistake.
const Api<Response, ResponseSequence> kResponseApi{
  "Response",
  brenquil_interfaces__srv__SlaveControl_Response__init,
  brenquil_interfaces__srv__SlaveControl_Response__fini,
  brenquil_interfaces__srv__SlaveControl_Response__are_equal,
  brenquil_interfaces__srv__SlaveControl_Response__copy,
  brenquil_interfaces__srv__SlaveControl_Response__destroy,
  brenquil_interfaces__srv__SlaveControl_Response__Sequence__init,
  brenquil_interfaces__srv__SlaveControl_Response__Sequence__fini,
  brenquil_interfaces__srv__SlaveControl_Response__Sequence__are_equal,
  brenquil_interfaces__srv__SlaveControl_Response__Sequence__copy,
  brenquil_interfaces__srv__SlaveControl_Response__Sequence__destroy,
  fill_response,
  describe_response,
  rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Response,
};

// A valid message and a valid two-element sequence of one type, each with content, that the
// cases hand over beside a NULL.
template<typename M, typename Q>
struct ValidRecords
{
  // Seeds 10 for the message and 20 and 21 for the elements give each record its own content, so a
  // write to the wrong one changes the description.
  explicit ValidRecords(const Api<M, Q> & api)
  : api(api)
  {
    EXPECT_TRUE(api.init(&message));
    api.fill(&message, 10);
    // Initialises the two elements as well, which fill relies on in the loop below.
    EXPECT_TRUE(api.sequence_init(&sequence, 2));
    for (size_t i = 0; i < sequence.size; ++i) {
      api.fill(&sequence.data[i], static_cast<uint8_t>(20 + i));
    }
  }

  ~ValidRecords()
  {
    api.fini(&message);
    api.sequence_fini(&sequence);
  }

  std::string describe() const
  {
    std::string text = api.describe(message) + " | seq size=" + std::to_string(sequence.size) +
      " cap=" + std::to_string(sequence.capacity);
    // Runs to the capacity, not the size, so the elements stay in the text even if a call were to
    // change the size.
    for (size_t i = 0; i < sequence.capacity; ++i) {
      text += " [" + api.describe(sequence.data[i]) + "]";
    }
    return text;
  }

  // Held by reference: the table must outlive this object, as the namespace-scope constants do.
  const Api<M, Q> & api;
  M message{};
  Q sequence{};
};

struct NullCase
{
  std::string name;
  int expected;               // kFalse or kNoResult
  size_t null_deallocations;  // destroy(NULL) hands NULL to deallocate, and nothing else does
  std::function<int()> call;
};

// Appends the cases for one message type. The closures keep raw pointers into valid, so it must
// outlive the cases and stay where it is. Capturing api by value copies the table of function
// pointers it refers to.
template<typename M, typename Q>
void add_cases(std::vector<NullCase> & cases, const Api<M, Q> & api, ValidRecords<M, Q> & valid)
{
  const std::string t = api.name;
  M * msg = &valid.message;
  Q * seq = &valid.sequence;
  auto result = [](bool value) { return value ? 1 : 0; };
  // Adapts a function without a result to the int signature that the cases share: it makes the
  // call and then reports kNoResult.
  auto none = [](auto && call) {
    call();
    return kNoResult;
  };

  cases.push_back({t + "__init(NULL)", kFalse, 0, [=] { return result(api.init(nullptr)); }});
  cases.push_back(
    {t + "__fini(NULL)", kNoResult, 0, [=] { return none([=] { api.fini(nullptr); }); }});
  // Two null pointers are the same pointer and still do not count as equal records.
  cases.push_back({t + "__are_equal(NULL, NULL)", kFalse, 0,
    [=] { return result(api.are_equal(nullptr, nullptr)); }});
  // Null is tried on each side in turn, since a check of only one argument would pass one of these
  // two cases.
  cases.push_back({t + "__are_equal(valid, NULL)", kFalse, 0,
    [=] { return result(api.are_equal(msg, nullptr)); }});
  cases.push_back({t + "__are_equal(NULL, valid)", kFalse, 0,
    [=] { return result(api.are_equal(nullptr, msg)); }});
  cases.push_back(
    {t + "__copy(NULL, NULL)", kFalse, 0, [=] { return result(api.copy(nullptr, nullptr)); }});
  cases.push_back(
    {t + "__copy(valid, NULL)", kFalse, 0, [=] { return result(api.copy(msg, nullptr)); }});
  cases.push_back(
    {t + "__copy(NULL, valid)", kFalse, 0, [=] { return result(api.copy(nullptr, msg)); }});
  // The one message function here that expects a deallocation: destroy skips the record's content
  // but still passes the null on.
  cases.push_back(
    {t + "__destroy(NULL)", kNoResult, 1, [=] { return none([=] { api.destroy(nullptr); }); }});

  // Size 0 needs no element storage, so this case shows that null is refused whatever the size.
  // With size 3 in the next case, it must be refused before anything is allocated.
  cases.push_back({t + "__Sequence__init(NULL, 0)", kFalse, 0,
    [=] { return result(api.sequence_init(nullptr, 0)); }});
  cases.push_back({t + "__Sequence__init(NULL, 3)", kFalse, 0,
    [=] { return result(api.sequence_init(nullptr, 3)); }});
  cases.push_back({t + "__Sequence__fini(NULL)", kNoResult, 0,
    [=] { return none([=] { api.sequence_fini(nullptr); }); }});
  cases.push_back({t + "__Sequence__are_equal(NULL, NULL)", kFalse, 0,
    [=] { return result(api.sequence_are_equal(nullptr, nullptr)); }});
  cases.push_back({t + "__Sequence__are_equal(valid, NULL)", kFalse, 0,
    [=] { return result(api.sequence_are_equal(seq, nullptr)); }});
  cases.push_back({t + "__Sequence__are_equal(NULL, valid)", kFalse, 0,
    [=] { return result(api.sequence_are_equal(nullptr, seq)); }});
  cases.push_back({t + "__Sequence__copy(NULL, NULL)", kFalse, 0,
    [=] { return result(api.sequence_copy(nullptr, nullptr)); }});
  // The valid source holds two filled elements, so a copy that allocated before checking its
  // output would show in the counts.
  cases.push_back({t + "__Sequence__copy(valid, NULL)", kFalse, 0,
    [=] { return result(api.sequence_copy(seq, nullptr)); }});
  cases.push_back({t + "__Sequence__copy(NULL, valid)", kFalse, 0,
    [=] { return result(api.sequence_copy(nullptr, seq)); }});
  cases.push_back({t + "__Sequence__destroy(NULL)", kNoResult, 1,
    [=] { return none([=] { api.sequence_destroy(nullptr); }); }});

  // The handle's data is an untyped pointer; for the introspection type support it leads to the
  // member description that holds the two wrappers.
  const auto * members = static_cast<const rosidl_typesupport_introspection_c__MessageMembers *>(
    api.type_support()->data);
  // The wrapper returns nothing, so the false that the message's init gives for null cannot be
  // seen here and kNoResult is expected.
  cases.push_back({t + " init_function(NULL)", kNoResult, 0,
    [=] { return none([=] { members->init_function(nullptr, ROSIDL_RUNTIME_C_MSG_INIT_ALL); }); }});
  cases.push_back({t + " fini_function(NULL)", kNoResult, 0,
    [=] { return none([=] { members->fini_function(nullptr); }); }});
}

using NullArgumentsTest = AllocatorTest;

TEST_F(NullArgumentsTest, EveryNullArgumentIsAnsweredWithoutAllocatingOrTouchingTheOtherRecord)
{
  // Built before the cases that point into them, and destroyed after them.
  ValidRecords<Request, RequestSequence> requests(kRequestApi);
  ValidRecords<Response, ResponseSequence> responses(kResponseApi);
  std::vector<NullCase> cases;
  add_cases(cases, kRequestApi, requests);
  add_cases(cases, kResponseApi, responses);

  for (const NullCase & c : cases) {
    SCOPED_TRACE(c.name);
    // Both types are described around each call, so a stray write into the other type's records is
    // noticed too.
    const std::string requests_before = requests.describe();
    const std::string responses_before = responses.describe();
    const size_t live_before = test_allocator::live_blocks();
    // Starts the counts at zero for each case, dropping what the setup or the previous case added.
    test_allocator::reset();

    EXPECT_EQ(c.call(), c.expected);

    const test_allocator::Counts counts = test_allocator::counts();
    EXPECT_EQ(counts.allocate, 0u);
    EXPECT_EQ(counts.zero_allocate, 0u);
    EXPECT_EQ(counts.reallocate, 0u);
    // Both counters must match the same number. For destroy(NULL) that is 1 and 1; releasing a
    // real block as well would raise the first to 2 and leave the second at 1.
    EXPECT_EQ(counts.deallocate, c.null_deallocations);
    EXPECT_EQ(counts.deallocate_null, c.null_deallocations);
    EXPECT_EQ(test_allocator::live_blocks(), live_before);
    EXPECT_EQ(requests.describe(), requests_before);
    EXPECT_EQ(responses.describe(), responses_before);
  }
}

}  // namespace
