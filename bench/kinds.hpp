// The two message kinds, each three times: the library's functions ("Lib"), the same dependency
// calls and allocations written out here ("Hand"), which is the least work the message and
// sequence contracts allow, and that same code compiled into a shared library of its own ("Dso",
// see least_work.hpp). The benchmarks are written once over a kind and an implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brenquil_interfaces/srv/detail/slave_control__functions.h"
#include "rcutils/allocator.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"

#include "kind_functions.hpp"
#include "least_work.hpp"

namespace bench
{

// Message and sequence operations done by hand over a kind's field operations, with the
// allocator fetched by value as the library must.
template<typename Msg, typename Seq, typename Fields>
struct ByHand : Fields
{
  // Ownership of the result passes to the caller, who returns it through destroy, which fetches
  // the same default allocator.
  static Msg * create()
  {
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    auto * msg = static_cast<Msg *>(allocator.allocate(sizeof(Msg), allocator.state));
    if (msg == nullptr) {
      return nullptr;
    }
    // The allocation comes back uninitialised. RequestKind's init sets slave_ids alone, so this is
    // what makes command start at 0.
    memset(msg, 0, sizeof(Msg));
    if (!Fields::init(msg)) {
      allocator.deallocate(msg, allocator.state);
      return nullptr;
    }
    return msg;
  }

  static void destroy(Msg * msg)
  {
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    // Only the field cleanup needs a message; a null one still goes to deallocate, as free accepts
    // null.
    if (msg != nullptr) {
      Fields::fini(msg);
    }
    allocator.deallocate(msg, allocator.state);
  }

  // Reads nothing from the array and releases nothing it held, so it takes raw storage; an array
  // that already owns elements must go through sequence_fini first.
  static bool sequence_init(Seq * array, size_t size)
  {
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    Msg * block = nullptr;
    // Size 0 allocates nothing and leaves data null, which sequence_fini later takes to mean that
    // there is nothing to release.
    if (size > 0) {
      // The zeroed block does for all elements at once what the memset does in create, so plain
      // fields such as command start at 0.
      block = static_cast<Msg *>(allocator.zero_allocate(size, sizeof(Msg), allocator.state));
      if (block == nullptr) {
        return false;
      }
      for (size_t i = 0; i < size; ++i) {
        if (!Fields::init(&block[i])) {
          return false;  // never taken here; the benchmarks do not fail allocations
        }
      }
    }
    array->data = block;
    array->size = size;
    array->capacity = size;
    return true;
  }

  static void sequence_fini(Seq * array)
  {
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    if (array->data != nullptr) {
      // Runs to capacity, not size, because sequence_copy can lower size while the elements above
      // it stay initialised. Copying 3 elements into an output of capacity 8 leaves size 3, and
      // all 8 still need fini.
      for (size_t i = 0; i < array->capacity; ++i) {
        Fields::fini(&array->data[i]);
      }
      allocator.deallocate(array->data, allocator.state);
      // With data null a second fini does nothing, and the cleared sequence can again be the
      // output of sequence_copy.
      array->data = nullptr;
      array->size = 0;
      array->capacity = 0;
    }
  }

  static Seq * sequence_create(size_t size)
  {
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    auto * array = static_cast<Seq *>(allocator.allocate(sizeof(Seq), allocator.state));
    if (array == nullptr) {
      return nullptr;
    }
    // The new struct is still uninitialised here; sequence_init sets all three of its members when
    // it succeeds.
    if (!sequence_init(array, size)) {
      allocator.deallocate(array, allocator.state);
      return nullptr;
    }
    return array;
  }

  static void sequence_destroy(Seq * array)
  {
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    if (array != nullptr) {
      sequence_fini(array);
    }
    allocator.deallocate(array, allocator.state);
  }

  static bool sequence_are_equal(const Seq * lhs, const Seq * rhs)
  {
    if (lhs->size != rhs->size) {
      return false;
    }
    // Stops at the first differing pair. Capacity plays no part, and two empty sequences are equal
    // without data being read.
    for (size_t i = 0; i < lhs->size; ++i) {
      if (!Fields::are_equal(&lhs->data[i], &rhs->data[i])) {
        return false;
      }
    }
    return true;
  }

  // The output must be an initialised sequence, since its capacity and data are read before
  // anything is written. It keeps its block when that is large enough.
  static bool sequence_copy(const Seq * input, Seq * output)
  {
    if (output->capacity < input->size) {
      rcutils_allocator_t allocator = rcutils_get_default_allocator();
      // Moves the existing elements byte for byte, so the buffers they own move along with them. A
      // null data pointer makes this a first allocation.
      auto * block = static_cast<Msg *>(
        allocator.reallocate(output->data, input->size * sizeof(Msg), allocator.state));
      if (block == nullptr) {
        return false;
      }
      // Stored at once, because the old pointer is no longer valid after the block has moved.
      output->data = block;
      // Only the new tail is raw memory. Growing from capacity 2 to 5 initialises elements 2, 3
      // and 4, while 0 and 1 keep the buffers they have, which Fields::copy then works on.
      for (size_t i = output->capacity; i < input->size; ++i) {
        if (!Fields::init(&block[i])) {
          return false;  // never taken here
        }
      }
      output->capacity = input->size;
    }
    // Elements above a smaller size are neither finalised nor freed; they stay ready for a later,
    // longer copy.
    output->size = input->size;
    for (size_t i = 0; i < input->size; ++i) {
      if (!Fields::copy(&input->data[i], &output->data[i])) {
        return false;
      }
    }
    return true;
  }
};

struct RequestKind
{
  using Msg = brenquil_interfaces__srv__SlaveControl_Request;
  using Seq = brenquil_interfaces__srv__SlaveControl_Request__Sequence;
  static constexpr const char * name = "request";
  // Payload of one sequence element: 16 slave ids.
  static constexpr size_t element_payload = 16;

  struct Lib
  {
    BRENQUIL_MESSAGE_AND_SEQUENCE_FUNCTIONS(brenquil_interfaces__srv__SlaveControl_Request)
  };
  // Works on the same Msg and Seq types as Lib and differs only in the prefix of the functions
  // called, so one benchmark body can take either.
  struct Dso
  {
    BRENQUIL_MESSAGE_AND_SEQUENCE_FUNCTIONS(brenquil_bench_least__SlaveControl_Request)
  };

  // The field operations that ByHand inherits and builds its message and sequence operations on.
  struct Fields
  {
    static bool init(Msg * msg)
    {
      return rosidl_runtime_c__uint8__Sequence__init(&msg->slave_ids, 0);
    }
    static void fini(Msg * msg) { rosidl_runtime_c__uint8__Sequence__fini(&msg->slave_ids); }
    static bool are_equal(const Msg * lhs, const Msg * rhs)
    {
      return rosidl_runtime_c__uint8__Sequence__are_equal(&lhs->slave_ids, &rhs->slave_ids) &&
        lhs->command == rhs->command;
    }
    static bool copy(const Msg * input, Msg * output)
    {
      if (!rosidl_runtime_c__uint8__Sequence__copy(&input->slave_ids, &output->slave_ids)) {
        return false;
      }
      // Reached only once the ids are copied, so a failed copy leaves the output's command as it
      // was.
      output->command = input->command;
      return true;
    }
  };
  using Hand = ByHand<Msg, Seq, Fields>;

  // Gives an initialised request `payload` slave ids and a command, both derived from `seed`.
  static void fill(Msg * msg, size_t payload, size_t seed)
  {
    // Init would overwrite the sequence without releasing its buffer, so the old one goes first;
    // this lets a message be filled again.
    rosidl_runtime_c__uint8__Sequence__fini(&msg->slave_ids);
    rosidl_runtime_c__uint8__Sequence__init(&msg->slave_ids, payload);
    for (size_t i = 0; i < payload; ++i) {
      // Wraps at 256: seed 250 gives 250 to 255 and then 0, 1 and so on.
      msg->slave_ids.data[i] = static_cast<uint8_t>(seed + i);
    }
    msg->command = static_cast<uint8_t>(seed);
  }

  // The floor of copy and are_equal: the payload bytes alone, into an output that has room.
  static void copy_payload(const Msg * input, Msg * output)
  {
    // An empty sequence may have a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (input->slave_ids.size != 0) {
      memcpy(output->slave_ids.data, input->slave_ids.data, input->slave_ids.size);
    }
    output->command = input->command;
  }
  static bool payload_equal(const Msg * lhs, const Msg * rhs)
  {
    return lhs->slave_ids.size == rhs->slave_ids.size &&
      (lhs->slave_ids.size == 0 ||
        memcmp(lhs->slave_ids.data, rhs->slave_ids.data, lhs->slave_ids.size) == 0) &&
      lhs->command == rhs->command;
  }
};

struct ResponseKind
{
  using Msg = brenquil_interfaces__srv__SlaveControl_Response;
  using Seq = brenquil_interfaces__srv__SlaveControl_Response__Sequence;
  static constexpr const char * name = "response";
  // Payload of one sequence element: a 64-byte message (and always 16 success flags).
  static constexpr size_t element_payload = 64;
  static constexpr size_t success_flags = 16;

  struct Lib
  {
    BRENQUIL_MESSAGE_AND_SEQUENCE_FUNCTIONS(brenquil_interfaces__srv__SlaveControl_Response)
  };
  struct Dso
  {
    BRENQUIL_MESSAGE_AND_SEQUENCE_FUNCTIONS(brenquil_bench_least__SlaveControl_Response)
  };

  struct Fields
  {
    static bool init(Msg * msg)
    {
      if (!rosidl_runtime_c__boolean__Sequence__init(&msg->success, 0)) {
        return false;
      }
      if (!rosidl_runtime_c__String__init(&msg->message)) {
        // Undoes the first field when the second fails, so a failed init leaves nothing for the
        // caller to release.
        rosidl_runtime_c__boolean__Sequence__fini(&msg->success);
        return false;
      }
      return true;
    }
    static void fini(Msg * msg)
    {
      rosidl_runtime_c__boolean__Sequence__fini(&msg->success);
      rosidl_runtime_c__String__fini(&msg->message);
    }
    static bool are_equal(const Msg * lhs, const Msg * rhs)
    {
      return rosidl_runtime_c__boolean__Sequence__are_equal(&lhs->success, &rhs->success) &&
        rosidl_runtime_c__String__are_equal(&lhs->message, &rhs->message);
    }
    static bool copy(const Msg * input, Msg * output)
    {
      return rosidl_runtime_c__boolean__Sequence__copy(&input->success, &output->success) &&
        rosidl_runtime_c__String__copy(&input->message, &output->message);
    }
  };
  using Hand = ByHand<Msg, Seq, Fields>;

  // Gives an initialised response 16 success flags and a message of `payload` characters.
  static void fill(Msg * msg, size_t payload, size_t seed)
  {
    rosidl_runtime_c__boolean__Sequence__fini(&msg->success);
    rosidl_runtime_c__boolean__Sequence__init(&msg->success, success_flags);
    for (size_t i = 0; i < success_flags; ++i) {
      // Every third flag is false: seed 0 clears flags 0, 3, 6, 9, 12 and 15 and sets the other
      // ten.
      msg->success.data[i] = ((seed + i) % 3) != 0;
    }
    char text[4096];
    // Caps the text at 4095 characters, so a payload of 5000 yields a message of 4095.
    const size_t length = payload < sizeof(text) ? payload : sizeof(text) - 1;
    for (size_t i = 0; i < length; ++i) {
      text[i] = static_cast<char>('a' + (seed + i) % 26);
    }
    // The length is passed explicitly because text has no terminator of its own; assignn adds one
    // to the message.
    rosidl_runtime_c__String__assignn(&msg->message, text, length);
  }

  // Writes no sizes and allocates nothing, so the output must already hold buffers of the input's
  // sizes, as after a fill with the same payload. The extra byte carries the string's terminator.
  static void copy_payload(const Msg * input, Msg * output)
  {
    memcpy(output->success.data, input->success.data, input->success.size);
    memcpy(output->message.data, input->message.data, input->message.size + 1);
  }
  static bool payload_equal(const Msg * lhs, const Msg * rhs)
  {
    // Each size is compared before its bytes, so memcmp does not read past the shorter side.
    return lhs->success.size == rhs->success.size &&
      memcmp(lhs->success.data, rhs->success.data, lhs->success.size) == 0 &&
      lhs->message.size == rhs->message.size &&
      memcmp(lhs->message.data, rhs->message.data, lhs->message.size) == 0;
  }
};

#undef BRENQUIL_BENCH_LIBRARY_OPS

}  // namespace bench
