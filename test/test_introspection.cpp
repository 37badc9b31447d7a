// Descriptor tables, field accessors and init/fini wrappers of the introspection library, reached
// the way a generic consumer reaches them: through the type support getters and descriptor slots.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "allocator_fixture.hpp"
#include "fault_sweep.hpp"
#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "brenquil_interfaces/srv/slave_control.h"
#include "rcutils/allocator.h"
#include "rosidl_runtime_c/message_initialization.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_typesupport_introspection_c/field_types.h"
#include "rosidl_typesupport_introspection_c/identifier.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"

namespace
{

using Request = brenquil_interfaces__srv__SlaveControl_Request;
using Response = brenquil_interfaces__srv__SlaveControl_Response;
using MessageMember = rosidl_typesupport_introspection_c__MessageMember;
using MessageMembers = rosidl_typesupport_introspection_c__MessageMembers;
using ServiceMembers = rosidl_typesupport_introspection_c__ServiceMembers;

// The handle's data is an untyped pointer; the cast holds because the introspection type support
// stores a MessageMembers there. The getter runs on every call, so no test depends on another
// having fetched the descriptor first.
const MessageMembers * request_descriptor()
{
  return static_cast<const MessageMembers *>(
    rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Request()
      ->data);
}

const MessageMembers * response_descriptor()
{
  return static_cast<const MessageMembers *>(
    rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Response()
      ->data);
}

// Linear search by exact name over member_count_ entries. The result points into the descriptor's
// own table, so callers must not free it, and it is null when no entry matches, which callers
// check before use.
const MessageMember * member_named(const MessageMembers & message, const char * name)
{
  for (uint32_t i = 0; i < message.member_count_; ++i) {
    if (std::strcmp(message.members_[i].name_, name) == 0) {
      return &message.members_[i];
    }
  }
  return nullptr;
}

// offset_ counts bytes from the start of the message, hence the unsigned char arithmetic. For a
// sequence field the result is the address of the sequence struct (data, size, capacity), which is
// what the accessors take, and not the address of its first element.
void * field_at(void * message, const MessageMember & member)
{
  return static_cast<unsigned char *>(message) + member.offset_;
}

// The exported function a descriptor slot must hold, looked up by its C name.
void * exported(const std::string & name)
{
  // RTLD_DEFAULT searches the objects loaded in this process in the usual symbol order. An unknown
  // name gives null, so a caller has to rule out null separately before an equality with an empty
  // slot means anything.
  return dlsym(RTLD_DEFAULT, name.c_str());
}

// Turns function pointers of different signatures into one comparable type, so that the six
// accessor slots fit in a single array and can be matched with dlsym results. A null slot stays
// null.
template<typename F>
void * address_of(F function)
{
  return reinterpret_cast<void *>(function);
}

// Ends in the double underscore, so a wrapper name is prefix + "SlaveControl_Request" +
// "_init_function", and an accessor name is prefix + "size_function" + "__" +
// "SlaveControl_Request__slave_ids".
const std::string kRequestPrefix =
  "brenquil_interfaces__srv__SlaveControl_Request__rosidl_typesupport_introspection_c__";
const std::string kResponsePrefix =
  "brenquil_interfaces__srv__SlaveControl_Response__rosidl_typesupport_introspection_c__";

// ---- Descriptor contents ----

struct MessageRow
{
  // A function rather than a descriptor pointer: building the table calls no getter, and the
  // lookup happens inside the running test.
  const MessageMembers * (*descriptor)();
  const char * name;
  size_t size;
  const std::string * prefix;
};

// sizeof is taken from the C structs, so a descriptor whose size_of_ disagrees with the compiled
// message layout fails here. A consumer allocates by size_of_ alone, as obtain_storage does.
const MessageRow kMessages[] = {
  {request_descriptor, "SlaveControl_Request", sizeof(Request), &kRequestPrefix},
  {response_descriptor, "SlaveControl_Response", sizeof(Response), &kResponsePrefix},
};

TEST(MessageDescriptor, NamesSizeCountAndWrappers)
{
  for (const MessageRow & row : kMessages) {
    // Both rows run in one test, so the trace is what tells which message a failure belongs to.
    SCOPED_TRACE(row.name);
    const MessageMembers * message = row.descriptor();
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message->message_namespace_, "brenquil_interfaces__srv");
    EXPECT_STREQ(message->message_name_, row.name);
    EXPECT_EQ(message->member_count_, 2u);
    EXPECT_EQ(message->size_of_, row.size);
    EXPECT_NE(message->members_, nullptr);
    const std::string wrapper = *row.prefix + row.name;
    EXPECT_EQ(address_of(message->init_function), exported(wrapper + "_init_function"));
    EXPECT_EQ(address_of(message->fini_function), exported(wrapper + "_fini_function"));
    // The equalities above would also hold if the slot were empty and the symbol lookup failed,
    // both sides being null. These two checks exclude that case.
    EXPECT_NE(message->init_function, nullptr);
    EXPECT_NE(message->fini_function, nullptr);
  }
}

struct MemberRow
{
  const MessageMembers * (*descriptor)();
  // Position in members_. Entries are checked by index and not by name, so the order of the fields
  // is part of what the table fixes.
  uint32_t index;
  const char * name;
  // Written as a plain number, so a change of the constants' values would show up here;
  // walk_request and walk_response compare the ids of command and message with the named
  // constants.
  uint8_t type_id;
  size_t offset;
  // Prefix and "<Message>__<field>" ending of the six exported accessors; null for a plain field.
  const std::string * prefix;
  // Also decides whether the field is expected to be a sequence: non-null means is_array_ and six
  // filled slots, null means a plain field with every slot empty.
  const char * accessors;
};

// Offsets come from offsetof on the real structs, so field_at is shown to land on the actual
// field. When a field is added, it needs a row here and the member count of 2 expected in the test
// above must change too.
const MemberRow kMembers[] = {
  {request_descriptor, 0, "slave_ids", 8, offsetof(Request, slave_ids), &kRequestPrefix,
    "SlaveControl_Request__slave_ids"},
  {request_descriptor, 1, "command", 8, offsetof(Request, command), nullptr, nullptr},
  {response_descriptor, 0, "success", 6, offsetof(Response, success), &kResponsePrefix,
    "SlaveControl_Response__success"},
  {response_descriptor, 1, "message", 16, offsetof(Response, message), nullptr, nullptr},
};

TEST(MemberDescriptor, TableMatchesTheRecords)
{
  for (const MemberRow & row : kMembers) {
    SCOPED_TRACE(row.name);
    const MessageMembers * message = row.descriptor();
    ASSERT_NE(message, nullptr);
    // A fatal check, because the next line would otherwise read past the end of the member table.
    ASSERT_LT(row.index, message->member_count_);
    const MessageMember & member = message->members_[row.index];
    EXPECT_STREQ(member.name_, row.name);
    EXPECT_EQ(member.type_id_, row.type_id);
    EXPECT_EQ(member.string_upper_bound_, 0u);
    EXPECT_EQ(member.members_, nullptr);
    // For slave_ids and success this expects true; together with a zero array_size_ and no upper
    // bound, that describes an unbounded sequence.
    EXPECT_EQ(member.is_array_, row.accessors != nullptr);
    EXPECT_EQ(member.array_size_, 0u);
    EXPECT_FALSE(member.is_upper_bound_);
    EXPECT_EQ(member.offset_, row.offset);
    EXPECT_EQ(member.default_value_, nullptr);

    // The order must match slot_names below, since the same index picks the slot and the name from
    // which its expected symbol is built.
    const void * slots[] = {address_of(member.size_function), address_of(member.get_const_function),
      address_of(member.get_function), address_of(member.fetch_function),
      address_of(member.assign_function), address_of(member.resize_function)};
    const char * slot_names[] = {"size_function", "get_const_function", "get_function",
      "fetch_function", "assign_function", "resize_function"};
    for (size_t i = 0; i < std::size(slots); ++i) {
      SCOPED_TRACE(slot_names[i]);
      if (row.accessors == nullptr) {
        EXPECT_EQ(slots[i], nullptr);
      } else {
        void * expected = exported(*row.prefix + slot_names[i] + "__" + row.accessors);
        // Fatal, so that a missing symbol cannot be taken for a match with an empty slot.
        ASSERT_NE(expected, nullptr) << "accessor not exported";
        EXPECT_EQ(slots[i], expected);
      }
    }
  }
}

// ---- Sequence field accessors, one suite instantiated for both fields ----

struct SlaveIds
{
  using Message = Request;
  using Element = uint8_t;
  static constexpr const char * name = "slave_ids";
  // value and other must differ: the round-trip test fills with one and writes the other to see
  // which elements were touched.
  static constexpr Element value = 200;
  static constexpr Element other = 17;
  // Tells whether the message's init allocates at all. Here it does not, so init is expected to
  // succeed even while all allocations fail.
  static constexpr bool init_allocates = false;
  static const MessageMembers * descriptor() { return request_descriptor(); }
  static rosidl_runtime_c__uint8__Sequence & sequence(Message & msg) { return msg.slave_ids; }
  static bool init(Message * msg)
  {
    return brenquil_interfaces__srv__SlaveControl_Request__init(msg);
  }
  static void fini(Message * msg) { brenquil_interfaces__srv__SlaveControl_Request__fini(msg); }
  static bool are_equal(const Message * a, const Message * b)
  {
    return brenquil_interfaces__srv__SlaveControl_Request__are_equal(a, b);
  }
};

// Offers the same names as SlaveIds, because the typed suite is compiled against both; a member
// used by a test must exist in each.
struct Success
{
  using Message = Response;
  using Element = bool;
  static constexpr const char * name = "success";
  static constexpr Element value = true;
  static constexpr Element other = false;
  static constexpr bool init_allocates = true;  // the message string
  static const MessageMembers * descriptor() { return response_descriptor(); }
  static rosidl_runtime_c__boolean__Sequence & sequence(Message & msg) { return msg.success; }
  static bool init(Message * msg)
  {
    return brenquil_interfaces__srv__SlaveControl_Response__init(msg);
  }
  static void fini(Message * msg) { brenquil_interfaces__srv__SlaveControl_Response__fini(msg); }
  static bool are_equal(const Message * a, const Message * b)
  {
    return brenquil_interfaces__srv__SlaveControl_Response__are_equal(a, b);
  }
};

// A message initialised through its descriptor, with the sequence field's descriptor at hand;
// finalised through the descriptor again, so the fixture's leak check covers the wrappers too.
template<typename F>
class SequenceFieldTest : public AllocatorTest
{
protected:
  // The base fixture is set up before the message is created. A failed ASSERT returns from here
  // with initialised_ still false, which keeps TearDown from finalising a message that was never
  // initialised.
  void SetUp() override
  {
    AllocatorTest::SetUp();
    descriptor_ = F::descriptor();
    ASSERT_NE(descriptor_, nullptr);
    member_ = member_named(*descriptor_, F::name);
    ASSERT_NE(member_, nullptr);
    ASSERT_NE(member_->resize_function, nullptr);
    // Garbage bytes make the init wrapper prove itself: a field it forgot to set would keep
    // 0x5a5a... as its size or pointer instead of happening to be zero.
    std::memset(&msg_, 0x5a, sizeof(msg_));
    descriptor_->init_function(&msg_, ROSIDL_RUNTIME_C_MSG_INIT_ALL);
    initialised_ = true;
  }

  // The message is finalised before the base TearDown, so its blocks are already released when the
  // fixture checks for leaks.
  void TearDown() override
  {
    if (initialised_) {
      descriptor_->fini_function(&msg_);
    }
    AllocatorTest::TearDown();
  }

  void * field() { return field_at(&msg_, *member_); }
  // The typed view of the same sequence that field() gives untyped. Tests act through one and
  // check through the other, so an accessor is never verified only by another accessor.
  auto & sequence() { return F::sequence(msg_); }

  const MessageMembers * descriptor_ = nullptr;
  const MessageMember * member_ = nullptr;
  typename F::Message msg_;
  bool initialised_ = false;
};

// Gives the typed suites readable names: the instances end in slave_ids and success instead of 0
// and 1.
struct FieldName
{
  template<typename F>
  static std::string GetName(int)
  {
    return F::name;
  }
};

using SequenceFields = ::testing::Types<SlaveIds, Success>;
TYPED_TEST_SUITE(SequenceFieldTest, SequenceFields, FieldName);

// Zero has to come from the init wrapper, as SetUp filled the record with 0x5a beforehand.
TYPED_TEST(SequenceFieldTest, FreshFieldIsEmpty)
{
  EXPECT_EQ(this->member_->size_function(this->field()), 0u);
}

TYPED_TEST(SequenceFieldTest, ResizeGivesConsecutiveElementsOfTheBlock)
{
  ASSERT_TRUE(this->member_->resize_function(this->field(), 4));
  EXPECT_EQ(this->member_->size_function(this->field()), 4u);
  auto & sequence = this->sequence();
  ASSERT_EQ(sequence.size, 4u);
  ASSERT_NE(sequence.data, nullptr);
  // Stepping by i bytes is the same as stepping by i elements only because both element types,
  // uint8_t and bool, take one byte. A wider element would need the index scaled by its size.
  const auto * first = reinterpret_cast<const unsigned char *>(sequence.data);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(this->member_->get_function(this->field(), i), first + i);
    EXPECT_EQ(this->member_->get_const_function(this->field(), i), first + i);
  }
  // The count is the sequence's size, not its capacity.
  sequence.size = 3;
  EXPECT_EQ(this->member_->size_function(this->field()), 3u);
  // Puts back the size that belongs to the four-element block before the message is finalised.
  sequence.size = 4;
}

TYPED_TEST(SequenceFieldTest, AssignThenFetchRoundTripsOneElement)
{
  using Element = typename TypeParam::Element;
  ASSERT_TRUE(this->member_->resize_function(this->field(), 4));
  auto & sequence = this->sequence();
  // A known background in all four elements, so that a write to the wrong index or beyond element
  // 2 is visible.
  for (size_t i = 0; i < 4; ++i) {
    sequence.data[i] = TypeParam::other;
  }
  const Element value = TypeParam::value;
  this->member_->assign_function(this->field(), 2, &value);
  EXPECT_EQ(sequence.data[0], TypeParam::other);
  EXPECT_EQ(sequence.data[1], TypeParam::other);
  EXPECT_EQ(sequence.data[2], TypeParam::value);
  EXPECT_EQ(sequence.data[3], TypeParam::other);

  // Preset to the opposite of the expected result, here and before the second fetch, so a fetch
  // that writes nothing fails both times.
  Element fetched = TypeParam::other;
  this->member_->fetch_function(this->field(), 2, &fetched);
  EXPECT_EQ(fetched, TypeParam::value);
  fetched = TypeParam::value;
  this->member_->fetch_function(this->field(), 3, &fetched);
  EXPECT_EQ(fetched, TypeParam::other);
}

// Resizing is not an in-place operation: even 4 -> 4 must free the old block and allocate a new
// one. Pointers to elements therefore do not outlive a resize, and old contents are not to be
// relied on.
TYPED_TEST(SequenceFieldTest, ResizeAlwaysReplacesTheBlock)
{
  struct Case
  {
    size_t from;
    size_t to;
  };
  // Covers equal, emptied, filled, grown, shrunk and still-empty sequences. The field is carried
  // from one case to the next, so the resize to c.from first brings it to the starting size,
  // before the counters are read.
  const Case cases[] = {{4, 4}, {4, 0}, {0, 3}, {4, 9}, {9, 2}, {0, 0}};
  for (const Case & c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
    ASSERT_TRUE(this->member_->resize_function(this->field(), c.from));
    const auto before = test_allocator::counts();
    const size_t allocations_before = test_allocator::allocations();
    const size_t live_before = test_allocator::live_blocks();
    ASSERT_TRUE(this->member_->resize_function(this->field(), c.to));
    const auto after = test_allocator::counts();
    // Deallocations of null are subtracted, since they release nothing. In 0 -> 3 there is no old
    // block, so the expected number is 0 however often null was passed.
    const size_t freed =
      (after.deallocate - after.deallocate_null) - (before.deallocate - before.deallocate_null);
    EXPECT_EQ(freed, c.from > 0 ? 1u : 0u) << "old block not released";
    EXPECT_EQ(test_allocator::allocations() - allocations_before, c.to > 0 ? 1u : 0u);
    // Written as a sum on both sides to avoid subtracting unsigned values. For 4 -> 0 with 5 live
    // blocks before, 4 remain: 4 + 1 equals 5 + 0. For 0 -> 3 it is 6 + 0 against 5 + 1.
    EXPECT_EQ(test_allocator::live_blocks() + (c.from > 0), live_before + (c.to > 0));
    EXPECT_EQ(this->member_->size_function(this->field()), c.to);
    EXPECT_EQ(this->sequence().size, c.to);
  }
}

TYPED_TEST(SequenceFieldTest, FailedResizeLeavesAnEmptyUsableField)
{
  ASSERT_TRUE(this->member_->resize_function(this->field(), 4));
  const size_t live = test_allocator::live_blocks();
  // Armed only after the first resize has succeeded, so the failure meets the request for eight
  // elements.
  test_allocator::fail_nth(1);
  EXPECT_FALSE(this->member_->resize_function(this->field(), 8));
  EXPECT_TRUE(test_allocator::failure_delivered());
  // One block fewer than before: the old elements go before the new block is requested, so a
  // failed resize loses them and does not roll back.
  EXPECT_EQ(test_allocator::live_blocks(), live - 1) << "old elements still held";
  EXPECT_EQ(this->member_->size_function(this->field()), 0u);
  EXPECT_EQ(this->sequence().data, nullptr);
  EXPECT_EQ(this->sequence().capacity, 0u);
  // The field is a valid empty sequence: it can be resized again, and TearDown finalises it.
  EXPECT_TRUE(this->member_->resize_function(this->field(), 2));
  EXPECT_EQ(this->member_->size_function(this->field()), 2u);
}

TYPED_TEST(SequenceFieldTest, ResizeSurvivesEveryAllocationFailure)
{
  const auto * member = this->member_;
  void * field = this->field();
  const size_t points = sweep_allocation_failures([&](FaultPoint & point) {
    // Outside point.run, so that the failure is aimed at the second resize and the field starts
    // with three elements to lose.
    ASSERT_TRUE(member->resize_function(field, 3));
    const bool resized = point.run([&] { return member->resize_function(field, 5); });
    if (point.delivered()) {
      EXPECT_FALSE(resized);
      EXPECT_EQ(member->size_function(field), 0u);
    } else {
      EXPECT_TRUE(resized);
      EXPECT_EQ(member->size_function(field), 5u);
    }
    // The sweep runs this body repeatedly on the same field; emptying it gives each run the same
    // start. It works after a failed resize as well, where the field is already empty.
    ASSERT_TRUE(member->resize_function(field, 0));
  });
  // With no failure point the delivered branch would never have run and the test would have shown
  // nothing.
  EXPECT_GT(points, 0u);
}

// The wrapper must leave a message exactly as the message library's own init leaves it, for every
// mode, whether the allocations succeed or not; it reports nothing either way.
TYPED_TEST(SequenceFieldTest, InitWrapperActsAsMessageInitInEveryMode)
{
  using Message = typename TypeParam::Message;
  const rosidl_runtime_c__message_initialization modes[] = {ROSIDL_RUNTIME_C_MSG_INIT_ALL,
    ROSIDL_RUNTIME_C_MSG_INIT_SKIP, ROSIDL_RUNTIME_C_MSG_INIT_ZERO,
    ROSIDL_RUNTIME_C_MSG_INIT_DEFAULTS_ONLY};
  for (const bool fail : {false, true}) {
    for (const auto mode : modes) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << (fail ? ", allocations fail" : ""));
      Message through_wrapper;
      Message direct;
      // The same pattern goes into both records, so bytes that neither init writes, padding
      // included, stay equal and the memcmp further down compares only what the two inits did.
      std::memset(&through_wrapper, 0xa5, sizeof(Message));
      std::memset(&direct, 0xa5, sizeof(Message));
      const size_t live = test_allocator::live_blocks();

      if (fail) {
        test_allocator::fail_all();
      }
      size_t mark = test_allocator::allocations();
      this->descriptor_->init_function(&through_wrapper, mode);
      // Measured as a difference for each of the two calls, so that the wrapper and the direct
      // init can be compared without regard to what the fixture allocated earlier.
      const size_t wrapper_allocations = test_allocator::allocations() - mark;
      mark = test_allocator::allocations();
      const bool initialised = TypeParam::init(&direct);
      const size_t direct_allocations = test_allocator::allocations() - mark;
      // Ends the injected failures before the checks and finalisers run.
      test_allocator::fail_nth(0);

      EXPECT_EQ(wrapper_allocations, direct_allocations);
      // False in just one combination: Response while allocations fail, because its message string
      // needs a block. SlaveIds is expected to initialise in both passes.
      EXPECT_EQ(initialised, !(fail && TypeParam::init_allocates));
      if (initialised) {
        EXPECT_TRUE(TypeParam::are_equal(&through_wrapper, &direct));
        EXPECT_EQ(TypeParam::sequence(through_wrapper).data, nullptr);
        EXPECT_EQ(TypeParam::sequence(through_wrapper).capacity, 0u);
        this->descriptor_->fini_function(&through_wrapper);
        TypeParam::fini(&direct);
      } else {
        // Nothing is held after a failed init, so the two records can be compared byte for byte.
        EXPECT_EQ(std::memcmp(&through_wrapper, &direct, sizeof(Message)), 0);
      }
      EXPECT_EQ(test_allocator::live_blocks(), live);
    }
  }
}

// ---- A walk through the service handle alone ----

const uint8_t kSlaveIds[] = {3, 200, 7};
constexpr uint8_t kCommand = 42;
// Contains both truth values, so an accessor that yields the same one for every element cannot
// pass.
const bool kSuccess[] = {true, false};
constexpr const char * kText = "slaves 3 and 7 answered";

// A generic consumer's storage: zero-filled, from the default allocator, freed by the consumer.
void * obtain_storage(const MessageMembers & message)
{
  // Knows nothing of the message but size_of_. The result is null when the allocation fails, and
  // the caller then has nothing to release.
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  return allocator.zero_allocate(1, message.size_of_, allocator.state);
}

void release_storage(const MessageMembers & message, void * storage)
{
  // Must come before the deallocation: fini reads the pointers kept inside the storage to free
  // what the fields own, but it does not free the storage itself.
  message.fini_function(storage);
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  allocator.deallocate(storage, allocator.state);
}

// Fills a sequence field element by element through its descriptor; false when resize fails.
template<typename Element, size_t N>
bool fill_sequence(void * storage, const MessageMember & member, const Element (&values)[N])
{
  void * field = field_at(storage, member);
  // The elements have to exist before assign_function writes to them. On failure the storage still
  // belongs to the caller, who has to release it.
  if (!member.resize_function(field, N)) {
    return false;
  }
  for (size_t i = 0; i < N; ++i) {
    member.assign_function(field, i, &values[i]);
  }
  return true;
}

template<typename Element, size_t N>
void expect_sequence(void * storage, const MessageMember & member, const Element (&values)[N])
{
  void * field = field_at(storage, member);
  // Stops before fetching beyond a short sequence. A fatal check leaves only this function, so the
  // caller carries on and still releases its storage.
  ASSERT_EQ(member.size_function(field), N);
  for (size_t i = 0; i < N; ++i) {
    Element fetched{};
    member.fetch_function(field, i, &fetched);
    EXPECT_EQ(fetched, values[i]) << "element " << i;
  }
}

// One request through its descriptor; true when every step that reports a result succeeded.
bool walk_request(const MessageMembers & descriptor, const Request & expected)
{
  const MessageMember * slave_ids = member_named(descriptor, "slave_ids");
  const MessageMember * command = member_named(descriptor, "command");
  EXPECT_NE(slave_ids, nullptr);
  EXPECT_NE(command, nullptr);
  // The checks above do not stop the function, and fatal ones cannot be used in a function
  // returning bool, so the return before the dereferences is explicit.
  if (slave_ids == nullptr || command == nullptr) {
    return false;
  }
  EXPECT_EQ(command->type_id_, rosidl_typesupport_introspection_c__ROS_TYPE_UINT8);
  void * storage = obtain_storage(descriptor);
  if (storage == nullptr) {
    return false;
  }
  descriptor.init_function(storage, ROSIDL_RUNTIME_C_MSG_INIT_ALL);
  // The sequence is the one step of this walk whose result is reported after the storage exists;
  // the init wrapper before it returns nothing.
  const bool filled = fill_sequence(storage, *slave_ids, kSlaveIds);
  if (filled) {
    *static_cast<uint8_t *>(field_at(storage, *command)) = kCommand;
    // Viewing the raw storage as the C struct checks that values written through offsets and
    // accessors land where code using the struct finds them.
    const auto * request = static_cast<const Request *>(storage);
    EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__are_equal(request, &expected));
    EXPECT_EQ(request->command, kCommand);
    expect_sequence(storage, *slave_ids, kSlaveIds);
  }
  // Reached whether or not the filling succeeded, so a failed resize does not leave the storage
  // behind.
  release_storage(descriptor, storage);
  return filled;
}

bool walk_response(const MessageMembers & descriptor, const Response & expected)
{
  const MessageMember * success = member_named(descriptor, "success");
  const MessageMember * message = member_named(descriptor, "message");
  EXPECT_NE(success, nullptr);
  EXPECT_NE(message, nullptr);
  if (success == nullptr || message == nullptr) {
    return false;
  }
  EXPECT_EQ(message->type_id_, rosidl_typesupport_introspection_c__ROS_TYPE_STRING);
  void * storage = obtain_storage(descriptor);
  if (storage == nullptr) {
    return false;
  }
  descriptor.init_function(storage, ROSIDL_RUNTIME_C_MSG_INIT_ALL);
  // The string is assigned only once the sequence is filled. A failure in either step skips the
  // comparisons but not the release below.
  const bool filled = fill_sequence(storage, *success, kSuccess) &&
    rosidl_runtime_c__String__assign(
      static_cast<rosidl_runtime_c__String *>(field_at(storage, *message)), kText);
  if (filled) {
    const auto * response = static_cast<const Response *>(storage);
    EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Response__are_equal(response, &expected));
    EXPECT_STREQ(response->message.data, kText);
    expect_sequence(storage, *success, kSuccess);
  }
  release_storage(descriptor, storage);
  return filled;
}

// The same two messages, built with the message library and the runtime directly.
class ServiceHandleWalk : public AllocatorTest
{
protected:
  void SetUp() override
  {
    AllocatorTest::SetUp();
    ASSERT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__init(&request_));
    // Relies on the message init having left the sequence empty: this call sets up a new block and
    // does not free an existing one. The memcpy that follows fits because the array and the
    // sequence have the same element type and count.
    ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&request_.slave_ids, std::size(kSlaveIds)));
    std::memcpy(request_.slave_ids.data, kSlaveIds, sizeof(kSlaveIds));
    request_.command = kCommand;
    ASSERT_TRUE(brenquil_interfaces__srv__SlaveControl_Response__init(&response_));
    ASSERT_TRUE(rosidl_runtime_c__boolean__Sequence__init(&response_.success, std::size(kSuccess)));
    std::memcpy(response_.success.data, kSuccess, sizeof(kSuccess));
    ASSERT_TRUE(rosidl_runtime_c__String__assign(&response_.message, kText));
  }

  void TearDown() override
  {
    // Also runs when SetUp stopped halfway; a message not yet initialised is then still all zero
    // and owns nothing.
    brenquil_interfaces__srv__SlaveControl_Request__fini(&request_);
    brenquil_interfaces__srv__SlaveControl_Response__fini(&response_);
    AllocatorTest::TearDown();
  }

  // Everything a consumer learns from the service getter: the two message descriptors.
  static bool discover(const MessageMembers *& request, const MessageMembers *& response)
  {
    const rosidl_service_type_support_t * service =
      rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl();
    // Both pointers are needed before the descriptor can be read. On this path the caller's two
    // outputs are left untouched.
    if (service == nullptr || service->data == nullptr) {
      return false;
    }
    const auto * members = static_cast<const ServiceMembers *>(service->data);
    request = members->request_members_;
    response = members->response_members_;
    // Compares the identifier by address, not by text. The outputs are already written at this
    // point and may be null when the result is false.
    return service->typesupport_identifier == rosidl_typesupport_introspection_c__identifier &&
      request != nullptr && response != nullptr;
  }

  bool walk(const MessageMembers & request, const MessageMembers & response)
  {
    // Both walks run even when the first stops, so a sweep reaches the response too.
    const bool request_done = walk_request(request, request_);
    // Stored in a variable of its own, because joining the two calls directly with && would skip
    // the second after a failed first.
    const bool response_done = walk_response(response, response_);
    return request_done && response_done;
  }

  // Zero-initialised so that TearDown can finalise both messages whatever point SetUp reached.
  Request request_{};
  Response response_{};
};

TEST_F(ServiceHandleWalk, ServiceHandleAloneGivesTheMessageLibrarysRecords)
{
  const MessageMembers * request = nullptr;
  const MessageMembers * response = nullptr;
  ASSERT_TRUE(discover(request, response));
  EXPECT_STREQ(request->message_name_, "SlaveControl_Request");
  EXPECT_STREQ(response->message_name_, "SlaveControl_Response");
  // The expected messages built in SetUp hold blocks of their own, so the walk is measured against
  // this count and not against zero.
  const size_t live = test_allocator::live_blocks();
  EXPECT_TRUE(walk(*request, *response));
  EXPECT_EQ(test_allocator::live_blocks(), live);
}

TEST_F(ServiceHandleWalk, EveryAllocationFailureIsUndoneWithoutLeaks)
{
  const MessageMembers * request = nullptr;
  const MessageMembers * response = nullptr;
  ASSERT_TRUE(discover(request, response));
  const size_t live = test_allocator::live_blocks();
  const size_t mark = test_allocator::allocations();
  // A walk without failures comes first: it shows that the walk can succeed and gives the number
  // of allocations the sweep has to cover.
  ASSERT_TRUE(walk(*request, *response));
  const size_t allocations = test_allocator::allocations() - mark;

  // The step that meets the failure stops the walk and everything made so far is undone; a failed
  // init goes unnoticed, as the wrapper reports nothing, and the walk goes on from zeroed storage.
  const size_t points = sweep_allocation_failures([&](FaultPoint & point) {
    const bool done = point.run([&] { return walk(*request, *response); });
    // Only the run without a delivered failure has a fixed result. After a failed init the walk
    // may still complete, so success is no error there either.
    if (!point.delivered()) {
      EXPECT_TRUE(done);
    }
  });
  // Ties the sweep to the counted walk: if that walk made six allocations, six failure points are
  // expected, one for each.
  EXPECT_EQ(points, allocations) << "an allocation of the walk was never failed";
  EXPECT_EQ(test_allocator::live_blocks(), live);
}

}  // namespace
