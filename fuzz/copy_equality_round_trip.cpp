// Copy and equality round trip: for any two sequences of either kind, are_equal agrees with
// equality of their contents, in both directions, also when the two differ in one field of one
// element only; a copy into a destination of any earlier shape compares equal to its source,
// holds the source's contents, grows to exactly the source's size when short and leaves the
// elements past the new size as they were; the same holds for single messages.

#include <algorithm>

#include "check.hpp"
#include "input.hpp"
#include "kinds.hpp"
#include "test_allocator.hpp"
#include "value.hpp"

namespace
{

using fuzz::Input;
using fuzz::Value;

std::vector<Value> decode_values(Input & input, size_t count, auto decode)
{
  std::vector<Value> values;
  for (size_t i = 0; i < count; ++i) {
    values.push_back(decode(input));
  }
  return values;
}

// A copy of `values` differing in at most one place, so that near misses are common.
template<typename K>
std::vector<Value> near_copy(Input & input, std::vector<Value> values)
{
  const uint8_t change = input.byte();
  if (values.empty() || change % 4 == 0) {
    return values;
  }
  Value & element = values[input.below(values.size())];
  switch (change % 4) {
    case 1: values.pop_back(); break;
    case 2: element = K::decode(input); break;
    default:
      if (element.items.empty()) {
        element.items.push_back(0);
      } else {
        element.items.back() ^= 1;
      }
      break;
  }
  return values;
}

template<typename K>
typename K::Sequence * build(const std::vector<Value> & values)
{
  typename K::Sequence * sequence = K::sequence_create(values.size());
  FUZZ_CHECK(sequence != nullptr);
  for (size_t i = 0; i < values.size(); ++i) {
    FUZZ_CHECK(K::write(sequence->data[i], values[i]));
  }
  return sequence;
}

template<typename K>
std::vector<Value> read_all(const typename K::Sequence & sequence, size_t count)
{
  std::vector<Value> values;
  for (size_t i = 0; i < count; ++i) {
    values.push_back(K::read(sequence.data[i]));
  }
  return values;
}

template<typename K>
void round_trip(Input & input)
{
  const std::vector<Value> a_values = decode_values(input, input.below(6), K::decode);
  const std::vector<Value> b_values = near_copy<K>(input, a_values);
  const std::vector<Value> dest_values = decode_values(input, input.below(8), K::decode);

  typename K::Sequence * a = build<K>(a_values);
  typename K::Sequence * b = build<K>(b_values);
  typename K::Sequence * dest = build<K>(dest_values);

  const bool equal = a_values == b_values;
  FUZZ_CHECK(K::sequence_are_equal(a, b) == equal);
  FUZZ_CHECK(K::sequence_are_equal(b, a) == equal);
  FUZZ_CHECK(K::sequence_are_equal(a, a));
  for (size_t i = 0; i < std::min(a_values.size(), b_values.size()); ++i) {
    FUZZ_CHECK(K::are_equal(&a->data[i], &b->data[i]) == (a_values[i] == b_values[i]));
    FUZZ_CHECK(K::are_equal(&b->data[i], &a->data[i]) == (a_values[i] == b_values[i]));
  }

  // Sequence copy into a destination of any earlier size and capacity.
  const size_t old_capacity = dest->capacity;
  FUZZ_CHECK(K::sequence_copy(b, dest));
  FUZZ_CHECK(dest->size == b_values.size());
  FUZZ_CHECK(dest->capacity == std::max(old_capacity, b_values.size()));
  FUZZ_CHECK(K::sequence_are_equal(dest, b) && K::sequence_are_equal(b, dest));
  FUZZ_CHECK(K::sequence_are_equal(dest, a) == equal);
  FUZZ_CHECK(read_all<K>(*dest, dest->size) == b_values);
  for (size_t i = dest->size; i < dest->capacity; ++i) {
    FUZZ_CHECK(K::read(dest->data[i]) == dest_values[i]);
  }

  // And back: copying a into b makes them equal whatever differed.
  FUZZ_CHECK(K::sequence_copy(a, b));
  FUZZ_CHECK(K::sequence_are_equal(a, b) && K::sequence_are_equal(b, a));
  FUZZ_CHECK(read_all<K>(*b, b->size) == a_values);

  // Single messages: a copy into a record that held something else compares equal.
  if (!a_values.empty() && !dest_values.empty()) {
    typename K::Message * message = K::create();
    FUZZ_CHECK(message != nullptr);
    FUZZ_CHECK(K::write(*message, dest_values.back()));
    const Value & source = a_values[input.below(a_values.size())];
    const size_t index = static_cast<size_t>(&source - a_values.data());
    FUZZ_CHECK(K::are_equal(message, &a->data[index]) == (dest_values.back() == source));
    FUZZ_CHECK(K::copy(&a->data[index], message));
    FUZZ_CHECK(K::are_equal(message, &a->data[index]) && K::are_equal(&a->data[index], message));
    FUZZ_CHECK(K::read(*message) == source);
    K::destroy(message);
  }

  K::sequence_destroy(a);
  K::sequence_destroy(b);
  K::sequence_destroy(dest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  test_allocator::reset();
  const size_t live_at_start = test_allocator::live_blocks();
  Input input(data, size);
  while (!input.empty()) {
    if (input.byte() & 1) {
      round_trip<fuzz::ResponseKind>(input);
    } else {
      round_trip<fuzz::RequestKind>(input);
    }
  }
  FUZZ_CHECK(test_allocator::live_blocks() == live_at_start);
  return 0;
}
