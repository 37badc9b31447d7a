// Message types of the codec's tests and fuzz target, each with its own C record and descriptor
// tables written here, as the rosidl C mapping would lay them out:
//
//   Inner:       int32 id, string name
//   Everything:  one member of every primitive type number, string text, string<=8 label,
//                wstring wide_text, int16[3] grid, uint32[] counts, bool[<=4] flags,
//                float64[] samples, wchar[<=3] wide_chars, Inner inner, Inner[] inners,
//                string<=5[] words
//
// Memory comes from the rcutils default allocator and rosidl_runtime_c, as for generated types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "rcutils/allocator.h"
#include "rosidl_runtime_c/message_initialization.h"
#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_runtime_c/primitives_sequence.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string.h"
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_runtime_c/u16string.h"
#include "rosidl_runtime_c/u16string_functions.h"
#include "rosidl_typesupport_introspection_c/field_types.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"

namespace brenquil::cdr::testing
{

using Member = rosidl_typesupport_introspection_c__MessageMember;
using Members = rosidl_typesupport_introspection_c__MessageMembers;

// The name owns heap memory, so a record must pass through inner_init before use and inner_fini
// afterwards; copying its bytes copies only the pointer.
struct Inner
{
  int32_t id;
  rosidl_runtime_c__String name;
};

// Has the same three fields as the rosidl sequences, which is what lets SequenceAccess serve both.
// Elements up to capacity, not just up to size, are kept initialised.
struct InnerSequence
{
  Inner * data;
  size_t size;
  size_t capacity;
};

// The compiler chooses the padding and the descriptor takes its offsets from offsetof, so fields
// may move freely. A new field needs a row in kEverythingMembers and, if it owns memory, a line in
// fini_everything.
struct Everything
{
  float f32;
  double f64;
  long double f128;
  unsigned char character;
  uint16_t wide_character;
  bool flag;
  uint8_t octet;
  uint8_t u8;
  int8_t i8;
  uint16_t u16;
  int16_t i16;
  uint32_t u32;
  int32_t i32;
  uint64_t u64;
  int64_t i64;
  rosidl_runtime_c__String text;
  rosidl_runtime_c__String label;
  rosidl_runtime_c__U16String wide_text;
  // Stored in place: it has no size field and nothing to free, and its length comes from
  // ArrayAccess.
  int16_t grid[3];
  rosidl_runtime_c__uint32__Sequence counts;
  rosidl_runtime_c__boolean__Sequence flags;
  rosidl_runtime_c__double__Sequence samples;
  rosidl_runtime_c__wchar__Sequence wide_chars;
  Inner inner;
  InnerSequence inners;
  rosidl_runtime_c__String__Sequence words;
};

namespace detail
{

// Accessors of a sequence record {data, size, capacity}; resize re-creates it, as the
// descriptor contract allows.
template<typename S, bool (*init)(S *, size_t), void (*fini)(S *)>
struct SequenceAccess
{
  using Element = std::remove_pointer_t<decltype(S::data)>;
  static size_t size(const void * field) { return static_cast<const S *>(field)->size; }
  // There is no bounds check, here or in the accessors below: i must be less than size(field).
  static const void * get_const(const void * field, size_t i)
  {
    return &static_cast<const S *>(field)->data[i];
  }
  static void * get(void * field, size_t i) { return &static_cast<S *>(field)->data[i]; }
  // Copies the bytes of one element. For a String or an Inner that includes the pointer to the
  // characters but not the characters themselves, so both copies then refer to the same block.
  static void fetch(const void * field, size_t i, void * value)
  {
    std::memcpy(value, get_const(field, i), sizeof(Element));
  }
  static void assign(void * field, size_t i, const void * value)
  {
    std::memcpy(get(field, i), value, sizeof(Element));
  }
  static bool resize(void * field, size_t count)
  {
    // The old block has to go first, because init overwrites the record without freeing what it
    // held. Existing elements are therefore lost even when count grows, and after a failed init
    // the field is left empty.
    fini(static_cast<S *>(field));
    return init(static_cast<S *>(field), count);
  }
};

// Here field is the address of the first element and the size is a constant of the type. There is
// no resize, and array() relies on its absence.
template<typename T, size_t N>
struct ArrayAccess
{
  static size_t size(const void *) { return N; }
  static const void * get_const(const void * field, size_t i)
  {
    return static_cast<const T *>(field) + i;
  }
  static void * get(void * field, size_t i) { return static_cast<T *>(field) + i; }
  static void fetch(const void * field, size_t i, void * value)
  {
    std::memcpy(value, get_const(field, i), sizeof(T));
  }
  static void assign(void * field, size_t i, const void * value)
  {
    std::memcpy(get(field, i), value, sizeof(T));
  }
};

// Returns false when the string cannot be allocated: even an empty rosidl string owns a block for
// its terminator.
inline bool inner_init(Inner * inner)
{
  inner->id = 0;
  return rosidl_runtime_c__String__init(&inner->name);
}

inline void inner_fini(Inner * inner)
{
  rosidl_runtime_c__String__fini(&inner->name);
}

// Expects a record that owns nothing, since its fields are overwritten. They are set to the empty
// state first, so every failure below leaves a sequence that inner_sequence_fini accepts.
inline bool inner_sequence_init(InnerSequence * sequence, size_t count)
{
  *sequence = InnerSequence{nullptr, 0, 0};
  if (count == 0) {
    return true;
  }
  // Beyond this count the multiplication below would wrap round and allocate a block too small for
  // the elements.
  if (count > SIZE_MAX / sizeof(Inner)) {
    return false;
  }
  const rcutils_allocator_t allocator = rcutils_get_default_allocator();
  auto * data = static_cast<Inner *>(allocator.allocate(count * sizeof(Inner), allocator.state));
  if (data == nullptr) {
    return false;
  }
  std::memset(data, 0, count * sizeof(Inner));
  for (size_t i = 0; i < count; ++i) {
    // Undoes a partial start: if element 2 fails, elements 0 and 1 are finalised and the block is
    // released, so nothing is left allocated.
    if (!inner_init(&data[i])) {
      for (size_t j = 0; j < i; ++j) {
        inner_fini(&data[j]);
      }
      allocator.deallocate(data, allocator.state);
      return false;
    }
  }
  *sequence = InnerSequence{data, count, count};
  return true;
}

inline void inner_sequence_fini(InnerSequence * sequence)
{
  const rcutils_allocator_t allocator = rcutils_get_default_allocator();
  // Goes up to capacity because inner_sequence_init initialised that many, and would still reach
  // them all if size had been lowered. An empty sequence has capacity 0, so its null data is not
  // touched.
  for (size_t i = 0; i < sequence->capacity; ++i) {
    inner_fini(&sequence->data[i]);
  }
  allocator.deallocate(sequence->data, allocator.state);
  *sequence = InnerSequence{nullptr, 0, 0};
}

using Uint32s = SequenceAccess<rosidl_runtime_c__uint32__Sequence,
  rosidl_runtime_c__uint32__Sequence__init, rosidl_runtime_c__uint32__Sequence__fini>;
using Booleans = SequenceAccess<rosidl_runtime_c__boolean__Sequence,
  rosidl_runtime_c__boolean__Sequence__init, rosidl_runtime_c__boolean__Sequence__fini>;
using Doubles = SequenceAccess<rosidl_runtime_c__double__Sequence,
  rosidl_runtime_c__double__Sequence__init, rosidl_runtime_c__double__Sequence__fini>;
using Wchars = SequenceAccess<rosidl_runtime_c__wchar__Sequence,
  rosidl_runtime_c__wchar__Sequence__init, rosidl_runtime_c__wchar__Sequence__fini>;
using Strings = SequenceAccess<rosidl_runtime_c__String__Sequence,
  rosidl_runtime_c__String__Sequence__init, rosidl_runtime_c__String__Sequence__fini>;
using Inners = SequenceAccess<InnerSequence, inner_sequence_init, inner_sequence_fini>;
using Grid = ArrayAccess<int16_t, 3>;

// Value initialisation leaves is_array_ false and the accessor pointers null, which marks a single
// value. A string_bound of 0 means that the string has no limit.
constexpr Member plain(const char * name, uint8_t type, size_t offset, size_t string_bound = 0)
{
  Member member{};
  member.name_ = name;
  member.type_id_ = type;
  member.string_upper_bound_ = string_bound;
  member.offset_ = static_cast<uint32_t>(offset);
  return member;
}

// array_size 0: unbounded sequence; bounded: a bounded sequence; otherwise a fixed array.
template<typename Access>
constexpr Member array(const char * name, uint8_t type, size_t offset, size_t array_size,
  bool bounded, size_t string_bound = 0)
{
  Member member = plain(name, type, offset, string_bound);
  member.is_array_ = true;
  member.array_size_ = array_size;
  member.is_upper_bound_ = bounded;
  member.size_function = Access::size;
  member.get_const_function = Access::get_const;
  member.get_function = Access::get;
  member.fetch_function = Access::fetch;
  member.assign_function = Access::assign;
  // True for SequenceAccess and false for ArrayAccess, so a fixed array such as grid keeps a null
  // resize_function.
  if constexpr (requires { Access::resize; }) {
    member.resize_function = Access::resize;
  }
  return member;
}

// The record is zeroed first so that a failed string allocation leaves a null pointer, which the
// finaliser accepts. The descriptor's init function returns void, so the result has nowhere to go.
inline void init_inner_record(void * memory, rosidl_runtime_c__message_initialization)
{
  std::memset(memory, 0, sizeof(Inner));
  static_cast<void>(inner_init(static_cast<Inner *>(memory)));
}

inline void fini_inner_record(void * memory)
{
  inner_fini(static_cast<Inner *>(memory));
}

// Zero bytes are already the right start for the numbers and for the sequences, which are empty
// with null data. Only the strings need a call of their own, as each owns a terminator.
inline void init_everything(void * memory, rosidl_runtime_c__message_initialization)
{
  auto * record = static_cast<Everything *>(memory);
  std::memset(record, 0, sizeof(*record));
  static_cast<void>(rosidl_runtime_c__String__init(&record->text));
  static_cast<void>(rosidl_runtime_c__String__init(&record->label));
  static_cast<void>(rosidl_runtime_c__U16String__init(&record->wide_text));
  static_cast<void>(inner_init(&record->inner));
}

// Frees the sequences too, though init_everything never allocates them: the descriptor's resize
// functions may have filled them since.
inline void fini_everything(void * memory)
{
  auto * record = static_cast<Everything *>(memory);
  rosidl_runtime_c__String__fini(&record->text);
  rosidl_runtime_c__String__fini(&record->label);
  rosidl_runtime_c__U16String__fini(&record->wide_text);
  rosidl_runtime_c__uint32__Sequence__fini(&record->counts);
  rosidl_runtime_c__boolean__Sequence__fini(&record->flags);
  rosidl_runtime_c__double__Sequence__fini(&record->samples);
  rosidl_runtime_c__wchar__Sequence__fini(&record->wide_chars);
  inner_fini(&record->inner);
  inner_sequence_fini(&record->inners);
  rosidl_runtime_c__String__Sequence__fini(&record->words);
}

constexpr uint8_t kFloat = rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT;
constexpr uint8_t kDouble = rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE;
constexpr uint8_t kLongDouble = rosidl_typesupport_introspection_c__ROS_TYPE_LONG_DOUBLE;
constexpr uint8_t kChar = rosidl_typesupport_introspection_c__ROS_TYPE_CHAR;
constexpr uint8_t kWchar = rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR;
constexpr uint8_t kBoolean = rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN;
constexpr uint8_t kOctet = rosidl_typesupport_introspection_c__ROS_TYPE_OCTET;
constexpr uint8_t kUint8 = rosidl_typesupport_introspection_c__ROS_TYPE_UINT8;
constexpr uint8_t kInt8 = rosidl_typesupport_introspection_c__ROS_TYPE_INT8;
constexpr uint8_t kUint16 = rosidl_typesupport_introspection_c__ROS_TYPE_UINT16;
constexpr uint8_t kInt16 = rosidl_typesupport_introspection_c__ROS_TYPE_INT16;
constexpr uint8_t kUint32 = rosidl_typesupport_introspection_c__ROS_TYPE_UINT32;
constexpr uint8_t kInt32 = rosidl_typesupport_introspection_c__ROS_TYPE_INT32;
constexpr uint8_t kUint64 = rosidl_typesupport_introspection_c__ROS_TYPE_UINT64;
constexpr uint8_t kInt64 = rosidl_typesupport_introspection_c__ROS_TYPE_INT64;
constexpr uint8_t kString = rosidl_typesupport_introspection_c__ROS_TYPE_STRING;
constexpr uint8_t kWstring = rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING;
constexpr uint8_t kMessage = rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE;

// CDR writes members in the order of declaration, so the order of the rows matters as much as
// their offsets.
inline const Member kInnerMembers[] = {
  plain("id", kInt32, offsetof(Inner, id)),
  plain("name", kString, offsetof(Inner, name)),
};

inline const Members kInner = {
  "brenquil_test__msg",
  "Inner",
  std::size(kInnerMembers),
  sizeof(Inner),
  kInnerMembers,
  init_inner_record,
  fini_inner_record,
};

// A member refers to its nested type through a type support handle and not through the Members
// table itself, so kInner is wrapped in one. Its data is read directly; there is no lookup
// function.
inline const rosidl_message_type_support_t kInnerHandle = {
  "rosidl_typesupport_introspection_c",
  &kInner,
  nullptr,
};

// Every member of type kMessage needs this, since plain() and array() leave members_ null. It
// works on a copy, so the calls can be nested inside the table.
inline Member nested(Member member)
{
  member.members_ = &kInnerHandle;
  return member;
}

#define BRENQUIL_EVERYTHING_AT(field) offsetof(::brenquil::cdr::testing::Everything, field)

// The two arguments after the offset choose the kind of array: 3, false is exactly three elements
// (grid), 4, true is at most four (flags) and 0, false is unlimited (counts). In words the final 5
// limits each string and not the number of strings.
inline const Member kEverythingMembers[] = {
  plain("f32", kFloat, BRENQUIL_EVERYTHING_AT(f32)),
  plain("f64", kDouble, BRENQUIL_EVERYTHING_AT(f64)),
  plain("f128", kLongDouble, BRENQUIL_EVERYTHING_AT(f128)),
  plain("character", kChar, BRENQUIL_EVERYTHING_AT(character)),
  plain("wide_character", kWchar, BRENQUIL_EVERYTHING_AT(wide_character)),
  plain("flag", kBoolean, BRENQUIL_EVERYTHING_AT(flag)),
  plain("octet", kOctet, BRENQUIL_EVERYTHING_AT(octet)),
  plain("u8", kUint8, BRENQUIL_EVERYTHING_AT(u8)),
  plain("i8", kInt8, BRENQUIL_EVERYTHING_AT(i8)),
  plain("u16", kUint16, BRENQUIL_EVERYTHING_AT(u16)),
  plain("i16", kInt16, BRENQUIL_EVERYTHING_AT(i16)),
  plain("u32", kUint32, BRENQUIL_EVERYTHING_AT(u32)),
  plain("i32", kInt32, BRENQUIL_EVERYTHING_AT(i32)),
  plain("u64", kUint64, BRENQUIL_EVERYTHING_AT(u64)),
  plain("i64", kInt64, BRENQUIL_EVERYTHING_AT(i64)),
  plain("text", kString, BRENQUIL_EVERYTHING_AT(text)),
  plain("label", kString, BRENQUIL_EVERYTHING_AT(label), 8),
  plain("wide_text", kWstring, BRENQUIL_EVERYTHING_AT(wide_text)),
  array<Grid>("grid", kInt16, BRENQUIL_EVERYTHING_AT(grid), 3, false),
  array<Uint32s>("counts", kUint32, BRENQUIL_EVERYTHING_AT(counts), 0, false),
  array<Booleans>("flags", kBoolean, BRENQUIL_EVERYTHING_AT(flags), 4, true),
  array<Doubles>("samples", kDouble, BRENQUIL_EVERYTHING_AT(samples), 0, false),
  array<Wchars>("wide_chars", kWchar, BRENQUIL_EVERYTHING_AT(wide_chars), 3, true),
  nested(plain("inner", kMessage, BRENQUIL_EVERYTHING_AT(inner))),
  nested(array<Inners>("inners", kMessage, BRENQUIL_EVERYTHING_AT(inners), 0, false)),
  array<Strings>("words", kString, BRENQUIL_EVERYTHING_AT(words), 0, false, 5),
};

#undef BRENQUIL_EVERYTHING_AT

// Filled by position in the order of the Members struct. Sample takes its block size and its init
// and fini functions from here.
inline const Members kEverything = {
  "brenquil_test__msg",
  "Everything",
  std::size(kEverythingMembers),
  sizeof(Everything),
  kEverythingMembers,
  init_everything,
  fini_everything,
};

}  // namespace detail

using detail::kEverything;
using detail::kInner;

// A record of one type, initialised through its descriptor and finalised on destruction.
class Sample
{
public:
  // Keeps a reference to type, which must outlive the sample. A failed allocation does not throw
  // but shows in ok().
  explicit Sample(const Members & type)
  : type_(type),
    memory_(std::aligned_alloc(alignof(std::max_align_t), rounded(type.size_of_)))
  {
    if (memory_ != nullptr) {
      // Covers the rounded size, including the tail that the init function, which clears only the
      // record itself, does not reach.
      std::memset(memory_, 0, rounded(type.size_of_));
      type_.init_function(memory_, ROSIDL_RUNTIME_C_MSG_INIT_ALL);
    }
  }
  // The sample owns its block, so a copy would finalise and free it a second time.
  Sample(const Sample &) = delete;
  Sample & operator=(const Sample &) = delete;
  ~Sample()
  {
    if (memory_ != nullptr) {
      // Must come before the free, because the pointers to strings and sequences are stored in the
      // block.
      type_.fini_function(memory_);
      std::free(memory_);
    }
  }

  // Speaks only for the record's own block; check it before using data() or as().
  bool ok() const { return memory_ != nullptr; }
  void * data() { return memory_; }
  const void * data() const { return memory_; }
  template<typename T>
  T & as()
  {
    // The cast is unchecked: T has to be the record that type_ describes, Everything for
    // kEverything and Inner for kInner.
    return *static_cast<T *>(memory_);
  }

private:
  // aligned_alloc is given a multiple of the alignment, so the size is rounded up: with a unit of
  // 16, 17 becomes 32 / 16 * 16 = 32, and 32 stays 32 because 47 / 16 is 2.
  static size_t rounded(size_t size)
  {
    const size_t unit = alignof(std::max_align_t);
    return (size + unit - 1) / unit * unit;
  }

  const Members & type_;
  void * memory_;
};

}  // namespace brenquil::cdr::testing
