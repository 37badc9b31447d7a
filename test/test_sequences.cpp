// Sequences of requests and of responses: one typed suite over both, with the element type's
// functions and a way to give an element content named in a small traits record per type.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "allocator_fixture.hpp"
#include "brenquil_interfaces/srv/slave_control.h"
#include "fault_sweep.hpp"
#include "kind_functions.hpp"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"

namespace
{

struct RequestSequenceTraits
{
  using Element = brenquil_interfaces__srv__SlaveControl_Request;
  using Sequence = brenquil_interfaces__srv__SlaveControl_Request__Sequence;
  BRENQUIL_MESSAGE_AND_SEQUENCE_FUNCTIONS(brenquil_interfaces__srv__SlaveControl_Request)

  // Content that owns a block, so that an element left unfinalised shows as a leak; seed / 10
  // entries, so that copying from a larger seed into a smaller one must allocate.
  static void fill(Element * e, uint8_t seed)
  {
    rosidl_runtime_c__uint8__Sequence__fini(&e->slave_ids);
    ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&e->slave_ids, seed / 10));
    for (size_t i = 0; i < e->slave_ids.size; ++i) {
      e->slave_ids.data[i] = static_cast<uint8_t>(seed + i);
    }
    e->command = seed;
  }
};

struct ResponseSequenceTraits
{
  using Element = brenquil_interfaces__srv__SlaveControl_Response;
  using Sequence = brenquil_interfaces__srv__SlaveControl_Response__Sequence;
  BRENQUIL_MESSAGE_AND_SEQUENCE_FUNCTIONS(brenquil_interfaces__srv__SlaveControl_Response)

  static void fill(Element * e, uint8_t seed)
  {
    rosidl_runtime_c__boolean__Sequence__fini(&e->success);
    ASSERT_TRUE(rosidl_runtime_c__boolean__Sequence__init(&e->success, seed / 10));
    for (size_t i = 0; i < e->success.size; ++i) {
      e->success.data[i] = ((seed + i) & 1) != 0;
    }
    ASSERT_TRUE(
      rosidl_runtime_c__String__assign(&e->message, ("reply " + std::to_string(seed)).c_str()));
  }
};

template<typename T>
class SequenceTest : public AllocatorTest
{
protected:
  using E = typename T::Element;
  using Q = typename T::Sequence;

  // A live sequence of `size` elements with seeds first, first + 1, …
  Q filled(size_t size, uint8_t first)
  {
    Q seq{};
    EXPECT_TRUE(T::sequence_init(&seq, size));
    for (size_t i = 0; i < size; ++i) {
      T::fill(&seq.data[i], static_cast<uint8_t>(first + i));
    }
    return seq;
  }

  // Whether `e` holds the content fill() gives for `seed`; seed < 0 stands for a fresh element.
  static bool holds(const E & e, int seed)
  {
    E * expected = T::create();
    EXPECT_NE(expected, nullptr);
    if (seed >= 0) {
      T::fill(expected, static_cast<uint8_t>(seed));
    }
    const bool same = T::are_equal(&e, expected);
    T::destroy(expected);
    return same;
  }

  // Allocations one element's init makes; a request's make none, a response's its message text.
  static size_t element_init_allocations()
  {
    E e{};
    const size_t before = test_allocator::allocations();
    EXPECT_TRUE(T::init(&e));
    const size_t made = test_allocator::allocations() - before;
    T::fini(&e);
    return made;
  }
};

using SequenceTypes = ::testing::Types<RequestSequenceTraits, ResponseSequenceTraits>;

class SequenceTypeNames
{
public:
  template<typename T>
  static std::string GetName(int)
  {
    return std::is_same_v<T, RequestSequenceTraits> ? "Request" : "Response";
  }
};

TYPED_TEST_SUITE(SequenceTest, SequenceTypes, SequenceTypeNames);

TYPED_TEST(SequenceTest, InitWithZeroElementsAllocatesNothing)
{
  typename TypeParam::Sequence seq;
  std::memset(&seq, 0xA5, sizeof seq);
  ASSERT_TRUE(TypeParam::sequence_init(&seq, 0));
  EXPECT_EQ(seq.data, nullptr);
  EXPECT_EQ(seq.size, 0u);
  EXPECT_EQ(seq.capacity, 0u);
  EXPECT_EQ(test_allocator::allocations(), 0u);
  TypeParam::sequence_fini(&seq);

  auto * created = TypeParam::sequence_create(0);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->data, nullptr);
  EXPECT_EQ(created->size, 0u);
  EXPECT_EQ(created->capacity, 0u);
  EXPECT_EQ(test_allocator::counts().allocate, 1u) << "only the record itself";
  TypeParam::sequence_destroy(created);
}

TYPED_TEST(SequenceTest, InitGivesZeroFilledInitialisedElementsInOneBlock)
{
  const size_t per_element = this->element_init_allocations();
  test_allocator::reset();
  typename TypeParam::Sequence seq;
  std::memset(&seq, 0xA5, sizeof seq);
  ASSERT_TRUE(TypeParam::sequence_init(&seq, 3));
  ASSERT_NE(seq.data, nullptr);
  EXPECT_EQ(seq.size, 3u);
  EXPECT_EQ(seq.capacity, 3u);
  const test_allocator::Counts counts = test_allocator::counts();
  EXPECT_EQ(counts.zero_allocate, 1u);
  EXPECT_EQ(counts.reallocate, 0u);
  EXPECT_EQ(counts.allocate, 3 * per_element);
  for (size_t i = 0; i < 3; ++i) {
    // A created element is zero-filled and initialised; so is every element of the block.
    EXPECT_TRUE(this->holds(seq.data[i], -1)) << "element " << i;
  }
  TypeParam::sequence_fini(&seq);
  EXPECT_EQ(seq.data, nullptr);
  EXPECT_EQ(seq.size, 0u);
  EXPECT_EQ(seq.capacity, 0u);
}

// Every failure point of init(4): the block or one element's init (for responses, the third of
// four is one of them). Each failure releases what came before and leaves the record as it was.
TYPED_TEST(SequenceTest, FailedInitLeavesTheRecordAsItWasAndNothingAllocated)
{
  const size_t per_element = this->element_init_allocations();
  size_t points = sweep_allocation_failures([](FaultPoint & point) {
    typename TypeParam::Sequence seq;
    std::memset(&seq, 0x5A, sizeof seq);
    typename TypeParam::Sequence before = seq;
    const size_t live_before = test_allocator::live_blocks();
    const bool ok = point.run([&] { return TypeParam::sequence_init(&seq, 4); });
    EXPECT_EQ(ok, !point.delivered());
    if (ok) {
      TypeParam::sequence_fini(&seq);
      return;
    }
    EXPECT_EQ(std::memcmp(&seq, &before, sizeof seq), 0) << "record written on failure";
    EXPECT_EQ(test_allocator::live_blocks(), live_before);
  });
  EXPECT_EQ(points, 1 + 4 * per_element);

  points = sweep_allocation_failures([](FaultPoint & point) {
    auto * seq = point.run([] { return TypeParam::sequence_create(4); });
    EXPECT_EQ(seq == nullptr, point.delivered());
    if (seq == nullptr) {
      EXPECT_EQ(test_allocator::live_blocks(), 0u);
    }
    TypeParam::sequence_destroy(seq);
  });
  EXPECT_EQ(points, 2 + 4 * per_element) << "create: the record, the block, the elements";
}

TYPED_TEST(SequenceTest, FiniTwiceFreesOnceAndThenDoesNothing)
{
  auto seq = this->filled(3, 10);
  TypeParam::sequence_fini(&seq);
  EXPECT_EQ(seq.data, nullptr);
  EXPECT_EQ(seq.size, 0u);
  EXPECT_EQ(seq.capacity, 0u);
  EXPECT_EQ(test_allocator::live_blocks(), 0u);
  test_allocator::reset();
  TypeParam::sequence_fini(&seq);
  EXPECT_EQ(test_allocator::counts().deallocate, 0u);
  EXPECT_EQ(seq.data, nullptr);
}

TYPED_TEST(SequenceTest, EqualityComparesTheFirstSizeElementsOnly)
{
  using Q = typename TypeParam::Sequence;
  auto three = this->filled(3, 10);
  auto same = this->filled(3, 10);
  // The same first three with room for five; the two beyond size differ between them.
  auto roomy = this->filled(5, 10);
  roomy.size = 3;
  auto roomy_other_tail = this->filled(5, 10);
  TypeParam::fill(&roomy_other_tail.data[3], 99);
  TypeParam::fill(&roomy_other_tail.data[4], 99);
  roomy_other_tail.size = 3;
  auto last_differs = this->filled(3, 10);
  TypeParam::fill(&last_differs.data[2], 99);
  auto two = this->filled(2, 10);
  // Size differs: the elements must not be looked at, so this one's point nowhere valid.
  Q bogus{reinterpret_cast<typename TypeParam::Element *>(uintptr_t{16}), 4, 4};
  Q empty{};

  struct Case
  {
    const char * name;
    const Q * lhs;
    const Q * rhs;
    bool equal;
  };
  const Case cases[] = {
    {"same elements", &three, &same, true},
    {"itself", &three, &three, true},
    {"capacity differs", &three, &roomy, true},
    {"elements past size differ", &roomy, &roomy_other_tail, true},
    {"last element differs", &three, &last_differs, false},
    {"prefix", &three, &two, false},
    {"different size, elements not read", &three, &bogus, false},
    {"empty against empty", &empty, &empty, true},
    {"empty against three", &empty, &three, false},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeParam::sequence_are_equal(c.lhs, c.rhs), c.equal);
    EXPECT_EQ(TypeParam::sequence_are_equal(c.rhs, c.lhs), c.equal);
  }
  for (Q * seq : {&three, &same, &roomy, &roomy_other_tail, &last_differs, &two}) {
    TypeParam::sequence_fini(seq);
  }
}

// Outputs with room for the input, whether it shrinks them or takes up spare capacity: the block
// stays, and the elements past the new size keep their content, initialised.
TYPED_TEST(SequenceTest, CopyWithinCapacityKeepsTheBlockAndTheSpareElements)
{
  struct Case
  {
    size_t input_size;
    size_t output_size;
  };
  constexpr size_t capacity = 5;
  for (const Case c : {Case{3, 5}, Case{4, 3}}) {
    SCOPED_TRACE("copy of " + std::to_string(c.input_size) + " into " +
      std::to_string(c.output_size) + " of capacity " + std::to_string(capacity));
    auto input = this->filled(c.input_size, 10);
    // The reallocations the element copies make by themselves, into elements with the same content.
    auto exact = this->filled(c.input_size, 70);
    test_allocator::reset();
    ASSERT_TRUE(TypeParam::sequence_copy(&input, &exact));
    const size_t element_reallocations = test_allocator::counts().reallocate;
    TypeParam::sequence_fini(&exact);

    auto output = this->filled(capacity, 50);
    output.size = c.output_size;
    auto * block = output.data;
    test_allocator::reset();
    ASSERT_TRUE(TypeParam::sequence_copy(&input, &output));
    EXPECT_EQ(test_allocator::counts().reallocate, element_reallocations)
      << "the block was reallocated";
    EXPECT_EQ(output.data, block);
    EXPECT_EQ(output.size, c.input_size);
    ASSERT_EQ(output.capacity, capacity);
    EXPECT_EQ(test_allocator::counts().allocate, 0u);
    EXPECT_EQ(test_allocator::counts().zero_allocate, 0u);
    EXPECT_EQ(test_allocator::counts().deallocate, 0u) << "an element was finalised";
    EXPECT_TRUE(TypeParam::sequence_are_equal(&input, &output));
    for (size_t i = c.input_size; i < capacity; ++i) {
      EXPECT_TRUE(this->holds(output.data[i], static_cast<int>(50 + i))) << "spare element " << i;
    }
    // The spare elements own blocks; the fixture's leak check proves fini releases them too.
    TypeParam::sequence_fini(&output);
    TypeParam::sequence_fini(&input);
  }
}

TYPED_TEST(SequenceTest, CopyOntoItselfKeepsTheSequenceAndAllocatesNothing)
{
  auto seq = this->filled(3, 20);
  auto * block = seq.data;
  test_allocator::reset();
  EXPECT_TRUE(TypeParam::sequence_copy(&seq, &seq));
  EXPECT_EQ(test_allocator::allocations(), 0u);
  EXPECT_EQ(seq.data, block);
  EXPECT_EQ(seq.size, 3u);
  EXPECT_EQ(seq.capacity, 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(this->holds(seq.data[i], static_cast<int>(20 + i))) << "element " << i;
  }
  TypeParam::sequence_fini(&seq);
}

TYPED_TEST(SequenceTest, CopyIntoEmptyOutputGrowsWithOneExactReallocation)
{
  auto input = this->filled(3, 10);

  // The same copy into fresh elements that need no growth, to learn the reallocations the element
  // copies make by themselves.
  typename TypeParam::Sequence sized{};
  ASSERT_TRUE(TypeParam::sequence_init(&sized, 3));
  test_allocator::reset();
  ASSERT_TRUE(TypeParam::sequence_copy(&input, &sized));
  const size_t element_reallocations = test_allocator::counts().reallocate;

  typename TypeParam::Sequence output{};
  ASSERT_TRUE(TypeParam::sequence_init(&output, 0));
  test_allocator::reset();
  ASSERT_TRUE(TypeParam::sequence_copy(&input, &output));
  EXPECT_EQ(test_allocator::counts().reallocate, element_reallocations + 1);
  EXPECT_EQ(test_allocator::counts().zero_allocate, 0u);
  ASSERT_NE(output.data, nullptr);
  EXPECT_EQ(output.size, 3u);
  EXPECT_EQ(output.capacity, 3u) << "growth is exact";
  EXPECT_TRUE(TypeParam::sequence_are_equal(&input, &output));
  for (auto * seq : {&input, &sized, &output}) {
    TypeParam::sequence_fini(seq);
  }
}

TYPED_TEST(SequenceTest, CopyRefusesAnInputWhoseByteCountOverflows)
{
  using E = typename TypeParam::Element;
  const size_t huge = SIZE_MAX / sizeof(E) + 1;
  const typename TypeParam::Sequence input{reinterpret_cast<E *>(uintptr_t{16}), huge, huge};
  for (size_t old_size : {0u, 2u}) {
    SCOPED_TRACE("output of " + std::to_string(old_size) + " elements");
    auto output = this->filled(old_size, 30);
    const auto before = output;
    test_allocator::reset();
    EXPECT_FALSE(TypeParam::sequence_copy(&input, &output));
    EXPECT_EQ(test_allocator::allocations(), 0u);
    EXPECT_EQ(std::memcmp(&output, &before, sizeof output), 0);
    for (size_t i = 0; i < old_size; ++i) {
      EXPECT_TRUE(this->holds(output.data[i], static_cast<int>(30 + i)));
    }
    TypeParam::sequence_fini(&output);
  }
}

// Every failure point of copy for outputs that must grow from nothing, grow from some elements,
// already have room, or have room only past their size. A failure in growth leaves the output's
// elements, size and capacity as they were (and an output that was empty without a block); a
// failure in an element copy leaves the size set and the elements before it copied. Either way
// fini accepts the output.
TYPED_TEST(SequenceTest, FailedCopyLeavesAnOutputThatFiniAccepts)
{
  struct Case
  {
    size_t input_size;
    size_t output_size;
    size_t output_capacity;
  };
  for (const Case c : {Case{3, 0, 0}, Case{4, 2, 2}, Case{3, 5, 5}, Case{4, 3, 5}}) {
    SCOPED_TRACE("copy of " + std::to_string(c.input_size) + " into " +
      std::to_string(c.output_size) + " of capacity " + std::to_string(c.output_capacity));
    // Larger content than the output's, so that every element copy allocates.
    auto input = this->filled(c.input_size, 50);
    bool growth_failed = false;
    bool element_copy_failed = false;
    sweep_allocation_failures([&](FaultPoint & point) {
      auto output = this->filled(c.output_capacity, 10);
      output.size = c.output_size;
      const auto before = output;
      const bool ok = point.run([&] { return TypeParam::sequence_copy(&input, &output); });
      EXPECT_EQ(ok, !point.delivered());
      const size_t grown = std::max(c.input_size, c.output_capacity);
      bool failed_in_growth = false;
      if (ok) {
        EXPECT_EQ(output.size, c.input_size);
        EXPECT_EQ(output.capacity, grown);
        EXPECT_TRUE(TypeParam::sequence_are_equal(&input, &output));
      } else if (output.size == before.size && output.size != c.input_size) {
        growth_failed = failed_in_growth = true;
        EXPECT_EQ(output.capacity, before.capacity);
        if (before.capacity == 0) {
          EXPECT_EQ(output.data, nullptr) << "a block without capacity";
        }
      } else {
        element_copy_failed = true;
        EXPECT_EQ(output.size, c.input_size);
        EXPECT_EQ(output.capacity, grown);
        size_t i = 0;
        while (i < c.input_size && this->holds(output.data[i], static_cast<int>(50 + i))) {
          ++i;
        }
        EXPECT_LT(i, c.input_size) << "every element copied, yet copy failed";
      }
      // Elements the copy did not reach keep their old content.
      const size_t untouched_from = failed_in_growth ? 0 : c.input_size;
      for (size_t i = untouched_from; i < std::min(before.capacity, output.capacity); ++i) {
        EXPECT_TRUE(this->holds(output.data[i], static_cast<int>(10 + i))) << "element " << i;
      }
      TypeParam::sequence_fini(&output);
    });
    EXPECT_EQ(growth_failed, c.output_capacity < c.input_size)
      << "growth may fail only where the capacity is short";
    EXPECT_TRUE(element_copy_failed) << "no failure point in an element copy";
    TypeParam::sequence_fini(&input);
  }
}

}  // namespace
