// Lifecycle of the SlaveControl records and their sequences.
//
// Each message is a list of field policies in declaration order; each sequence is one
// template over its element's traits. The exported C functions below only instantiate them.

// The sequence invariants are checked in every build type, so the assertion machinery is
// declared whatever NDEBUG says.
#undef NDEBUG
#include <assert.h>

#include "brenquil_interfaces/srv/detail/slave_control__functions.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "rcutils/allocator.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"

// Reports like the C library's assert, but stays active whatever NDEBUG says and names the
// exported C function rather than the template it was instantiated from.
#define BRENQUIL_INVARIANT(condition, function) \
  ((condition) ? static_cast<void>(0) : __assert_fail(#condition, __FILE__, __LINE__, function))

namespace
{

using Request = brenquil_interfaces__srv__SlaveControl_Request;
using Response = brenquil_interfaces__srv__SlaveControl_Response;

// A field whose storage is owned by the record and handled by the runtime's four functions.
template<auto member, auto init_fn, auto fini_fn, auto equal_fn, auto copy_fn>
struct OwnedField
{
  template<typename M>
  static bool init(M * msg)
  {
    return init_fn(&(msg->*member));
  }
  template<typename M>
  static void fini(M * msg)
  {
    fini_fn(&(msg->*member));
  }
  template<typename M>
  static bool are_equal(const M * lhs, const M * rhs)
  {
    return equal_fn(&(lhs->*member), &(rhs->*member));
  }
  template<typename M>
  static bool copy(const M * input, M * output)
  {
    return copy_fn(&(input->*member), &(output->*member));
  }
};

// A plain value: init and fini leave it alone, equality and copy are by value.
template<auto member>
struct ValueField
{
  template<typename M>
  static bool init(M *)
  {
    return true;
  }
  template<typename M>
  static void fini(M *)
  {
  }
  template<typename M>
  static bool are_equal(const M * lhs, const M * rhs)
  {
    return lhs->*member == rhs->*member;
  }
  template<typename M>
  static bool copy(const M * input, M * output)
  {
    output->*member = input->*member;
    return true;
  }
};

// Sequence fields are created empty.
template<typename S, bool (*init_sized)(S *, size_t)>
bool init_empty(S * sequence)
{
  return init_sized(sequence, 0);
}

template<typename M, typename... Fields>
struct MessageOps
{
  static bool init(M * msg)
  {
    if (msg == nullptr) {
      return false;
    }
    // Each field's init and fini, in declaration order.
    constexpr bool (*inits[])(M *) = {Fields::template init<M>...};
    constexpr void (*finis[])(M *) = {Fields::template fini<M>...};
    for (size_t failed = 0; failed < sizeof...(Fields); ++failed) {
      if (!inits[failed](msg)) {
        // Only the fields that were initialised are finalised: the rest may hold whatever the
        // storage held (caller memory, or a block grown by realloc), which no finaliser accepts.
        for (size_t field = 0; field < failed; ++field) {
          finis[field](msg);
        }
        return false;
      }
    }
    return true;
  }

  static void fini(M * msg)
  {
    if (msg == nullptr) {
      return;
    }
    (Fields::fini(msg), ...);
  }

  static bool are_equal(const M * lhs, const M * rhs)
  {
    if (lhs == nullptr || rhs == nullptr) {
      return false;
    }
    return (Fields::are_equal(lhs, rhs) && ...);
  }

  static bool copy(const M * input, M * output)
  {
    if (input == nullptr || output == nullptr) {
      return false;
    }
    // A record is already a copy of itself; the runtime's string copy would read its old text
    // after reallocating it.
    if (input == output) {
      return true;
    }
    return (Fields::copy(input, output) && ...);
  }

  static M * create()
  {
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    auto * msg = static_cast<M *>(allocator.allocate(sizeof(M), allocator.state));
    if (msg == nullptr) {
      return nullptr;
    }
    memset(msg, 0, sizeof(M));
    if (!init(msg)) {
      allocator.deallocate(msg, allocator.state);
      return nullptr;
    }
    return msg;
  }

  static void destroy(M * msg)
  {
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    if (msg != nullptr) {
      fini(msg);
    }
    allocator.deallocate(msg, allocator.state);
  }
};

using RequestOps = MessageOps<Request,
  OwnedField<&Request::slave_ids,
    init_empty<rosidl_runtime_c__uint8__Sequence, rosidl_runtime_c__uint8__Sequence__init>,
    rosidl_runtime_c__uint8__Sequence__fini, rosidl_runtime_c__uint8__Sequence__are_equal,
    rosidl_runtime_c__uint8__Sequence__copy>,
  ValueField<&Request::command>>;

using ResponseOps = MessageOps<Response,
  OwnedField<&Response::success,
    init_empty<rosidl_runtime_c__boolean__Sequence, rosidl_runtime_c__boolean__Sequence__init>,
    rosidl_runtime_c__boolean__Sequence__fini, rosidl_runtime_c__boolean__Sequence__are_equal,
    rosidl_runtime_c__boolean__Sequence__copy>,
  OwnedField<&Response::message, rosidl_runtime_c__String__init, rosidl_runtime_c__String__fini,
    rosidl_runtime_c__String__are_equal, rosidl_runtime_c__String__copy>>;

// What a sequence needs of its element type: the element's exported lifecycle functions and the
// exported name of the sequence's fini, which the invariant reports carry.
template<typename S, typename E, bool (*Init)(E *), void (*Fini)(E *),
  bool (*Equal)(const E *, const E *), bool (*Copy)(const E *, E *)>
struct ElementTraits
{
  using Sequence = S;
  using Element = E;
  static bool init(E * element) { return Init(element); }
  static void fini(E * element) { Fini(element); }
  static bool are_equal(const E * lhs, const E * rhs) { return Equal(lhs, rhs); }
  static bool copy(const E * input, E * output) { return Copy(input, output); }
};

template<typename Traits>
struct SequenceOps
{
  using S = typename Traits::Sequence;
  using E = typename Traits::Element;

  // Finalises elements [first, end) in descending order, undoing an ascending initialisation.
  static void unwind(E * block, size_t first, size_t end)
  {
    while (end > first) {
      --end;
      Traits::fini(&block[end]);
    }
  }

  static bool init(S * array, size_t size)
  {
    if (array == nullptr) {
      return false;
    }
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    E * block = nullptr;
    if (size > 0) {
      // Zero-filled so that every element starts from the same state as a created record.
      block = static_cast<E *>(allocator.zero_allocate(size, sizeof(E), allocator.state));
      if (block == nullptr) {
        return false;
      }
      for (size_t i = 0; i < size; ++i) {
        if (!Traits::init(&block[i])) {
          unwind(block, 0, i);
          allocator.deallocate(block, allocator.state);
          return false;
        }
      }
    }
    array->data = block;
    array->size = size;
    array->capacity = size;
    return true;
  }

  template<const char * function>
  static void fini(S * array)
  {
    if (array == nullptr) {
      return;
    }
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    if (array->data != nullptr) {
      BRENQUIL_INVARIANT(array->capacity > 0, function);
      // Up to capacity, not size: elements past size stay initialised after a shrinking copy.
      for (size_t i = 0; i < array->capacity; ++i) {
        Traits::fini(&array->data[i]);
      }
      allocator.deallocate(array->data, allocator.state);
      array->data = nullptr;
      array->size = 0;
      array->capacity = 0;
    } else {
      BRENQUIL_INVARIANT(0 == array->size, function);
      BRENQUIL_INVARIANT(0 == array->capacity, function);
    }
  }

  static S * create(size_t size)
  {
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    auto * array = static_cast<S *>(allocator.allocate(sizeof(S), allocator.state));
    if (array == nullptr) {
      return nullptr;
    }
    if (!init(array, size)) {
      allocator.deallocate(array, allocator.state);
      return nullptr;
    }
    return array;
  }

  template<const char * function>
  static void destroy(S * array)
  {
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    if (array != nullptr) {
      fini<function>(array);
    }
    allocator.deallocate(array, allocator.state);
  }

  static bool are_equal(const S * lhs, const S * rhs)
  {
    if (lhs == nullptr || rhs == nullptr) {
      return false;
    }
    if (lhs->size != rhs->size) {
      return false;
    }
    for (size_t i = 0; i < lhs->size; ++i) {
      if (!Traits::are_equal(&lhs->data[i], &rhs->data[i])) {
        return false;
      }
    }
    return true;
  }

  static bool grow(S * output, size_t capacity)
  {
    if (capacity > SIZE_MAX / sizeof(E)) {
      return false;
    }
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    auto * block =
      static_cast<E *>(allocator.reallocate(output->data, capacity * sizeof(E), allocator.state));
    if (block == nullptr) {
      return false;
    }
    // The old block is gone once reallocate succeeds, so the new one is recorded at once.
    output->data = block;
    const size_t old_capacity = output->capacity;
    for (size_t i = old_capacity; i < capacity; ++i) {
      if (!Traits::init(&block[i])) {
        unwind(block, old_capacity, i);
        if (old_capacity == 0) {
          // A block with capacity 0 would break the sequence invariant; the output was empty
          // before, so it goes back to empty.
          allocator.deallocate(block, allocator.state);
          output->data = nullptr;
        }
        return false;
      }
    }
    output->capacity = capacity;
    return true;
  }

  static bool copy(const S * input, S * output)
  {
    if (input == nullptr || output == nullptr) {
      return false;
    }
    if (input == output) {
      return true;
    }
    if (output->capacity < input->size && !grow(output, input->size)) {
      return false;
    }
    output->size = input->size;
    for (size_t i = 0; i < input->size; ++i) {
      if (!Traits::copy(&input->data[i], &output->data[i])) {
        return false;
      }
    }
    return true;
  }
};

}  // namespace

// ---- The exported functions: each instantiates the generic lifecycle for its type ----

namespace
{

using RequestSequence = brenquil_interfaces__srv__SlaveControl_Request__Sequence;
using ResponseSequence = brenquil_interfaces__srv__SlaveControl_Response__Sequence;

// The invariant reports of a sequence's fini and destroy name the exported fini.
constexpr char kRequestSequenceFini[] =
  "brenquil_interfaces__srv__SlaveControl_Request__Sequence__fini";
constexpr char kResponseSequenceFini[] =
  "brenquil_interfaces__srv__SlaveControl_Response__Sequence__fini";

}  // namespace

extern "C" bool brenquil_interfaces__srv__SlaveControl_Request__init(Request * msg)
{
  return RequestOps::init(msg);
}
extern "C" void brenquil_interfaces__srv__SlaveControl_Request__fini(Request * msg)
{
  RequestOps::fini(msg);
}
extern "C" bool brenquil_interfaces__srv__SlaveControl_Request__are_equal(const Request * lhs,
  const Request * rhs)
{
  return RequestOps::are_equal(lhs, rhs);
}
extern "C" bool brenquil_interfaces__srv__SlaveControl_Request__copy(const Request * input,
  Request * output)
{
  return RequestOps::copy(input, output);
}
extern "C" Request * brenquil_interfaces__srv__SlaveControl_Request__create(void)
{
  return RequestOps::create();
}
extern "C" void brenquil_interfaces__srv__SlaveControl_Request__destroy(Request * msg)
{
  RequestOps::destroy(msg);
}

extern "C" bool brenquil_interfaces__srv__SlaveControl_Response__init(Response * msg)
{
  return ResponseOps::init(msg);
}
extern "C" void brenquil_interfaces__srv__SlaveControl_Response__fini(Response * msg)
{
  ResponseOps::fini(msg);
}
extern "C" bool brenquil_interfaces__srv__SlaveControl_Response__are_equal(const Response * lhs,
  const Response * rhs)
{
  return ResponseOps::are_equal(lhs, rhs);
}
extern "C" bool brenquil_interfaces__srv__SlaveControl_Response__copy(const Response * input,
  Response * output)
{
  return ResponseOps::copy(input, output);
}
extern "C" Response * brenquil_interfaces__srv__SlaveControl_Response__create(void)
{
  return ResponseOps::create();
}
extern "C" void brenquil_interfaces__srv__SlaveControl_Response__destroy(Response * msg)
{
  ResponseOps::destroy(msg);
}

namespace
{

using RequestSequenceOps = SequenceOps<
  ElementTraits<RequestSequence, Request, brenquil_interfaces__srv__SlaveControl_Request__init,
    brenquil_interfaces__srv__SlaveControl_Request__fini,
    brenquil_interfaces__srv__SlaveControl_Request__are_equal,
    brenquil_interfaces__srv__SlaveControl_Request__copy>>;
using ResponseSequenceOps = SequenceOps<
  ElementTraits<ResponseSequence, Response, brenquil_interfaces__srv__SlaveControl_Response__init,
    brenquil_interfaces__srv__SlaveControl_Response__fini,
    brenquil_interfaces__srv__SlaveControl_Response__are_equal,
    brenquil_interfaces__srv__SlaveControl_Response__copy>>;

}  // namespace

extern "C" bool brenquil_interfaces__srv__SlaveControl_Request__Sequence__init(
  RequestSequence * array, size_t size)
{
  return RequestSequenceOps::init(array, size);
}
extern "C" void brenquil_interfaces__srv__SlaveControl_Request__Sequence__fini(
  RequestSequence * array)
{
  RequestSequenceOps::fini<kRequestSequenceFini>(array);
}
extern "C" RequestSequence * brenquil_interfaces__srv__SlaveControl_Request__Sequence__create(
  size_t size)
{
  return RequestSequenceOps::create(size);
}
extern "C" void brenquil_interfaces__srv__SlaveControl_Request__Sequence__destroy(
  RequestSequence * array)
{
  RequestSequenceOps::destroy<kRequestSequenceFini>(array);
}
extern "C" bool brenquil_interfaces__srv__SlaveControl_Request__Sequence__are_equal(
  const RequestSequence * lhs, const RequestSequence * rhs)
{
  return RequestSequenceOps::are_equal(lhs, rhs);
}
extern "C" bool brenquil_interfaces__srv__SlaveControl_Request__Sequence__copy(
  const RequestSequence * input, RequestSequence * output)
{
  return RequestSequenceOps::copy(input, output);
}

extern "C" bool brenquil_interfaces__srv__SlaveControl_Response__Sequence__init(
  ResponseSequence * array, size_t size)
{
  return ResponseSequenceOps::init(array, size);
}
extern "C" void brenquil_interfaces__srv__SlaveControl_Response__Sequence__fini(
  ResponseSequence * array)
{
  ResponseSequenceOps::fini<kResponseSequenceFini>(array);
}
extern "C" ResponseSequence * brenquil_interfaces__srv__SlaveControl_Response__Sequence__create(
  size_t size)
{
  return ResponseSequenceOps::create(size);
}
extern "C" void brenquil_interfaces__srv__SlaveControl_Response__Sequence__destroy(
  ResponseSequence * array)
{
  ResponseSequenceOps::destroy<kResponseSequenceFini>(array);
}
extern "C" bool brenquil_interfaces__srv__SlaveControl_Response__Sequence__are_equal(
  const ResponseSequence * lhs, const ResponseSequence * rhs)
{
  return ResponseSequenceOps::are_equal(lhs, rhs);
}
extern "C" bool brenquil_interfaces__srv__SlaveControl_Response__Sequence__copy(
  const ResponseSequence * input, ResponseSequence * output)
{
  return ResponseSequenceOps::copy(input, output);
}
