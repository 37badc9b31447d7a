// Model agreement: the input is decoded into a run of operations on both message kinds, on
// standalone messages and on their sequences: init and fini, create and destroy, copy between
// any two distinct records, comparison, writes through the introspection descriptors, and an
// allocation failure planted in a chosen operation. After every step each live record must keep
// the sequence invariants and agree with a plain model of its size, capacity and contents, and
// the stand-in allocator must hold exactly the blocks the live records own: no more (a leak),
// no fewer (a record pointing at freed memory). At the end nothing may be live.

#include <algorithm>
#include <array>
#include <memory>

#include "check.hpp"
#include "descriptors.hpp"
#include "input.hpp"
#include "kinds.hpp"
#include "rcutils/allocator.h"
#include "test_allocator.hpp"
#include "value.hpp"

namespace
{

using fuzz::Input;
using fuzz::Value;

constexpr size_t kSlots = 3;
constexpr size_t kMaxSteps = 64;

enum class Storage { Absent, Inline, Heap, Described };

rcutils_allocator_t default_allocator()
{
  return rcutils_get_default_allocator();
}

// A failure planted by the input lands in the k-th allocation of the next library call.
struct FailurePlan
{
  size_t armed = 0;

  void arm() { test_allocator::fail_nth(armed); }

  // Disarms and tells whether the planted failure was delivered.
  bool settle()
  {
    const bool delivered = armed != 0 && test_allocator::failure_delivered();
    armed = 0;
    test_allocator::fail_nth(0);
    return delivered;
  }
};

template<typename K>
struct World
{
  using M = typename K::Message;
  using Q = typename K::Sequence;

  struct MessageSlot
  {
    Storage storage = Storage::Absent;
    M inline_record{};
    M * record = nullptr;
    Value model;
    uint8_t inline_command = 0;  // what init leaves in the inline record's command byte
  };

  struct SequenceSlot
  {
    Storage storage = Storage::Absent;
    Q inline_record{};
    Q * record = nullptr;
    std::vector<Value> elements;  // all `capacity` elements, not only those below size
    size_t size = 0;
  };

  std::array<MessageSlot, kSlots> messages;
  std::array<SequenceSlot, kSlots> sequences;
  FailurePlan & failure;

  explicit World(FailurePlan & plan)
  : failure(plan)
  {
  }

  // A message a step works on: a standalone one, or any element of a live sequence up to its
  // capacity (elements past size are initialised records too).
  struct Ref
  {
    M * record = nullptr;
    Value * model = nullptr;
  };

  Ref decode_ref(Input & input)
  {
    const uint8_t choice = input.byte();
    if (choice & 1) {
      MessageSlot & slot = messages[(choice >> 1) % kSlots];
      return slot.storage == Storage::Absent ? Ref{} : Ref{slot.record, &slot.model};
    }
    SequenceSlot & slot = sequences[(choice >> 1) % kSlots];
    if (slot.storage == Storage::Absent || slot.elements.empty()) {
      return Ref{};
    }
    const size_t index = input.below(slot.elements.size());
    return Ref{&slot.record->data[index], &slot.elements[index]};
  }

  void check_message(const M & msg, const Value & model)
  {
    FUZZ_CHECK(K::fields_sound(msg));
    FUZZ_CHECK(K::read(msg) == model);
  }

  void check_sequence(const SequenceSlot & slot)
  {
    const Q & q = *slot.record;
    FUZZ_CHECK((q.data == nullptr) == (q.capacity == 0));
    FUZZ_CHECK(q.data != nullptr || q.size == 0);
    FUZZ_CHECK(q.size <= q.capacity);
    FUZZ_CHECK(q.size == slot.size);
    FUZZ_CHECK(q.capacity == slot.elements.size());
    for (size_t i = 0; i < q.capacity; ++i) {
      check_message(q.data[i], slot.elements[i]);
    }
  }

  // Blocks the live records of this kind own, counted from their pointers.
  size_t owned_blocks() const
  {
    size_t blocks = 0;
    for (const MessageSlot & slot : messages) {
      if (slot.storage != Storage::Absent) {
        blocks += K::owned_blocks(*slot.record) + (slot.storage == Storage::Inline ? 0 : 1);
      }
    }
    for (const SequenceSlot & slot : sequences) {
      if (slot.storage == Storage::Absent) {
        continue;
      }
      const Q & q = *slot.record;
      blocks += (slot.storage == Storage::Heap ? 1 : 0) + (q.data != nullptr ? 1 : 0);
      for (size_t i = 0; i < q.capacity; ++i) {
        blocks += K::owned_blocks(q.data[i]);
      }
    }
    return blocks;
  }

  void check_all()
  {
    for (const MessageSlot & slot : messages) {
      if (slot.storage != Storage::Absent) {
        check_message(*slot.record, slot.model);
        FUZZ_CHECK(fuzz::read_through_descriptors(K::members(), slot.record) == slot.model);
      }
    }
    for (const SequenceSlot & slot : sequences) {
      if (slot.storage != Storage::Absent) {
        check_sequence(slot);
      }
    }
  }

  std::vector<Value> read_elements(const Q & q)
  {
    std::vector<Value> elements;
    for (size_t i = 0; i < q.capacity; ++i) {
      elements.push_back(K::read(q.data[i]));
    }
    return elements;
  }

  // ---- sequences ----

  void release_sequence(SequenceSlot & slot)
  {
    if (slot.storage == Storage::Inline) {
      K::sequence_fini(slot.record);
      FUZZ_CHECK(
        slot.record->data == nullptr && slot.record->size == 0 && slot.record->capacity == 0);
    } else {
      K::sequence_destroy(slot.record);
    }
    slot.storage = Storage::Absent;
    slot.record = nullptr;
    slot.elements.clear();
    slot.size = 0;
  }

  void make_sequence(SequenceSlot & slot, size_t size, bool on_heap)
  {
    Q before = slot.inline_record;
    failure.arm();
    Q * made = nullptr;
    if (on_heap) {
      made = K::sequence_create(size);
    } else if (K::sequence_init(&slot.inline_record, size)) {
      made = &slot.inline_record;
    }
    if (failure.settle()) {
      FUZZ_CHECK(made == nullptr);
      // A failed init writes nothing into the caller's record.
      FUZZ_CHECK(std::memcmp(&before, &slot.inline_record, sizeof(Q)) == 0);
      return;
    }
    FUZZ_CHECK(made != nullptr);
    slot.storage = on_heap ? Storage::Heap : Storage::Inline;
    slot.record = made;
    slot.elements.assign(size, Value{});
    slot.size = size;
  }

  void sequence_lifecycle(Input & input, bool on_heap)
  {
    SequenceSlot & slot = sequences[input.below(kSlots)];
    const size_t size = input.below(6);
    if (slot.storage == Storage::Absent) {
      make_sequence(slot, size, on_heap);
    } else {
      release_sequence(slot);
    }
  }

  void sequence_copy(Input & input)
  {
    SequenceSlot & from = sequences[input.below(kSlots)];
    SequenceSlot & to = sequences[input.below(kSlots)];
    if (from.storage == Storage::Absent || to.storage == Storage::Absent) {
      return;
    }
    // Onto itself a copy succeeds without touching anything; the step's checks confirm the
    // record still agrees with its unchanged model.
    if (&from == &to) {
      FUZZ_CHECK(K::sequence_copy(from.record, to.record));
      return;
    }
    const std::vector<Value> old_elements = to.elements;
    const size_t old_size = to.size;
    failure.arm();
    const bool copied = K::sequence_copy(from.record, to.record);
    const bool failed = failure.settle();
    FUZZ_CHECK(copied != failed);
    if (!failed) {
      if (to.elements.size() < from.size) {
        to.elements.resize(from.size);
      }
      std::copy(from.elements.begin(), from.elements.begin() + from.size, to.elements.begin());
      to.size = from.size;
      return;
    }
    // Either the growth failed and left the output as it was (its block may have moved), or it
    // stopped in the element copies: a prefix copied, one element part-copied field by field,
    // the rest as before and grown elements still empty.
    const Q & q = *to.record;
    const std::vector<Value> now = read_elements(q);
    const bool untouched = q.size == old_size && now == old_elements;
    bool stopped_in_copies =
      q.size == from.size && q.capacity == std::max(old_elements.size(), from.size);
    bool in_prefix = true;
    for (size_t i = 0; stopped_in_copies && i < now.size(); ++i) {
      Value before = i < old_elements.size() ? old_elements[i] : Value{};
      if (i >= old_elements.size()) {
        before.command = now[i].command;  // a grown request's command byte was never written
      }
      if (i >= from.size) {
        stopped_in_copies = now[i] == before;
      } else if (in_prefix && now[i] == from.elements[i]) {
        continue;
      } else if (in_prefix) {
        in_prefix = false;
        stopped_in_copies = fuzz::is_field_prefix_copy(now[i], before, from.elements[i]);
      } else {
        stopped_in_copies = now[i] == before;
      }
    }
    FUZZ_CHECK(untouched || stopped_in_copies);
    to.elements = now;
    to.size = q.size;
  }

  void sequence_compare(Input & input)
  {
    const SequenceSlot & a = sequences[input.below(kSlots)];
    const SequenceSlot & b = sequences[input.below(kSlots)];
    if (a.storage == Storage::Absent || b.storage == Storage::Absent) {
      return;
    }
    const bool expected = a.size == b.size &&
      std::equal(a.elements.begin(), a.elements.begin() + a.size, b.elements.begin());
    FUZZ_CHECK(K::sequence_are_equal(a.record, b.record) == expected);
    FUZZ_CHECK(K::sequence_are_equal(b.record, a.record) == expected);
  }

  // ---- standalone messages ----

  void release_message(MessageSlot & slot)
  {
    switch (slot.storage) {
      case Storage::Inline: K::fini(slot.record); break;
      case Storage::Heap: K::destroy(slot.record); break;
      case Storage::Described:
        K::members().fini_function(slot.record);
        default_allocator().deallocate(slot.record, default_allocator().state);
        break;
      case Storage::Absent: break;
    }
    if (slot.storage == Storage::Inline) {
      // The inline record keeps its bytes, so a request initialised there again keeps its command.
      slot.inline_command = slot.model.command;
    }
    slot.storage = Storage::Absent;
    slot.record = nullptr;
    slot.model = Value{};
  }

  void message_lifecycle(Input & input, Storage storage)
  {
    MessageSlot & slot = messages[input.below(kSlots)];
    const uint8_t mode = input.byte();
    if (slot.storage != Storage::Absent) {
      release_message(slot);
      return;
    }
    M * made = nullptr;
    bool failed = false;
    if (storage == Storage::Inline) {
      failure.arm();
      made = K::init(&slot.inline_record) ? &slot.inline_record : nullptr;
      failed = failure.settle();
      slot.model.command = slot.inline_command;
    } else if (storage == Storage::Heap) {
      failure.arm();
      made = K::create();
      failed = failure.settle();
    } else {
      // The road of a generic consumer: storage of size_of_ bytes, then the descriptor's init.
      // The storage is zeroed, so a failed init still leaves a record that fini accepts.
      const fuzz::MessageMembers & members = K::members();
      made = static_cast<M *>(
        default_allocator().zero_allocate(1, members.size_of_, default_allocator().state));
      FUZZ_CHECK(made != nullptr);
      failure.arm();
      members.init_function(made, static_cast<rosidl_runtime_c__message_initialization>(mode % 4));
      failed = failure.settle();
      if (failed) {
        members.fini_function(made);
        default_allocator().deallocate(made, default_allocator().state);
        made = nullptr;
      }
    }
    FUZZ_CHECK((made == nullptr) == failed);
    if (made != nullptr) {
      slot.storage = storage;
      slot.record = made;
    }
  }

  void message_copy(Input & input)
  {
    const Ref from = decode_ref(input);
    const Ref to = decode_ref(input);
    if (from.record == nullptr || to.record == nullptr) {
      return;
    }
    if (from.record == to.record) {
      FUZZ_CHECK(K::copy(from.record, to.record));
      return;
    }
    const Value before = *to.model;
    failure.arm();
    const bool copied = K::copy(from.record, to.record);
    const bool failed = failure.settle();
    FUZZ_CHECK(copied != failed);
    if (!failed) {
      *to.model = *from.model;
      return;
    }
    const Value now = K::read(*to.record);
    FUZZ_CHECK(fuzz::is_field_prefix_copy(now, before, *from.model));
    *to.model = now;
  }

  void message_compare(Input & input)
  {
    const Ref a = decode_ref(input);
    const Ref b = decode_ref(input);
    if (a.record == nullptr || b.record == nullptr) {
      return;
    }
    const bool expected = *a.model == *b.model;
    FUZZ_CHECK(K::are_equal(a.record, b.record) == expected);
    FUZZ_CHECK(K::are_equal(b.record, a.record) == expected);
  }

  void write_fields(Input & input)
  {
    const Ref target = decode_ref(input);
    const Value value = K::decode(input);
    if (target.record == nullptr) {
      return;
    }
    failure.arm();
    const bool written =
      fuzz::write_through_descriptors(K::members(), target.record, value, *target.model);
    const bool failed = failure.settle();
    FUZZ_CHECK(written != failed);
  }

  void release_all()
  {
    for (MessageSlot & slot : messages) {
      if (slot.storage != Storage::Absent) {
        release_message(slot);
      }
    }
    for (SequenceSlot & slot : sequences) {
      if (slot.storage != Storage::Absent) {
        release_sequence(slot);
      }
    }
  }
};

template<typename K>
void step(World<K> & world, uint8_t operation, Input & input)
{
  switch (operation) {
    case 0: world.sequence_lifecycle(input, false); break;
    case 1: world.sequence_lifecycle(input, true); break;
    case 2: world.sequence_copy(input); break;
    case 3: world.sequence_compare(input); break;
    case 4: world.message_lifecycle(input, Storage::Inline); break;
    case 5: world.message_lifecycle(input, Storage::Heap); break;
    case 6: world.message_lifecycle(input, Storage::Described); break;
    case 7: world.message_copy(input); break;
    case 8: world.message_compare(input); break;
    default: world.write_fields(input); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  test_allocator::reset();
  const size_t live_at_start = test_allocator::live_blocks();
  Input input(data, size);
  FailurePlan failure;
  auto requests = std::make_unique<World<fuzz::RequestKind>>(failure);
  auto responses = std::make_unique<World<fuzz::ResponseKind>>(failure);

  for (size_t steps = 0; steps < kMaxSteps && !input.empty(); ++steps) {
    const uint8_t opcode = input.byte();
    const uint8_t operation = opcode % 11;
    if (operation == 10) {
      failure.armed = 1 + input.below(8);
      continue;
    }
    if (opcode & 0x80) {
      step(*responses, operation, input);
    } else {
      step(*requests, operation, input);
    }
    requests->check_all();
    responses->check_all();
    FUZZ_CHECK(test_allocator::live_blocks() - live_at_start ==
      requests->owned_blocks() + responses->owned_blocks());
  }

  requests->release_all();
  responses->release_all();
  FUZZ_CHECK(test_allocator::live_blocks() == live_at_start);
  return 0;
}
