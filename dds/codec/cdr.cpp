// Plain CDR over the introspection descriptors (the layout is described in cdr.hpp).
//
// Wire sizes and alignments are those Fast CDR 1.0 gives each primitive: float 4, double 8,
// long double 16 bytes aligned 8 (the C type's 16 bytes as they lie in memory, reversed for the
// other byte order), char, boolean, octet and the 8-bit integers 1, then 2, 4 and 8 for the wider
// integers. wchar goes as Fast CDR writes a wchar_t: a uint32 holding the UTF-16 code unit, and a
// wstring is a uint32 count of code units (no terminator) followed by each as such a uint32.
// The C records hold a wchar in 16 bits, so decoding keeps the low 16 bits of what arrives.
//
// Padding precedes a value, so a sequence without elements ends at its count: nothing aligns
// for elements that are not there (as Fast CDR writes it).
//
// Elements of an array or sequence of primitives are one block in the record (the rosidl C
// mapping lays them out as a C array), so they are copied as a block from the first element's
// address; only the other byte order, and wchar's widening, go element by element.
#include "codec/cdr.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "rosidl_runtime_c/string.h"
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_runtime_c/u16string.h"
#include "rosidl_runtime_c/u16string_functions.h"
#include "rosidl_typesupport_introspection_c/field_types.h"

namespace brenquil::cdr
{

namespace
{

static_assert(sizeof(float) == 4 && sizeof(double) == 8 && sizeof(bool) == 1);
static_assert(sizeof(long double) == 16, "long double travels as its 16 bytes");

constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

// Alignment never exceeds 8, so only the origin's position modulo 8 matters.
constexpr size_t kMaxAlignment = 8;

struct Primitive
{
  size_t wire = 0;  // bytes of one element on the wire
  size_t alignment = 0;
  bool boolean = false;    // one byte that must read 0 or 1
  bool wide_char = false;  // a uint32 on the wire, 16 bits in the record
};

bool primitive_of(uint8_t type_id, Primitive & primitive)
{
  switch (type_id) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT: primitive = {4, 4}; return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT64: primitive = {8, 8}; return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_LONG_DOUBLE: primitive = {16, 8}; return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR:
    case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT8: primitive = {1, 1}; return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN:
      primitive = {1, 1, true};
      return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR:
      primitive = {4, 4, false, true};
      return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT16: primitive = {2, 2}; return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT32: primitive = {4, 4}; return true;
    default: return false;
  }
}

bool is_string(const MessageMember & member)
{
  return member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_STRING;
}

bool is_wstring(const MessageMember & member)
{
  return member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING;
}

const MessageMembers * nested_of(const MessageMember & member)
{
  if (member.type_id_ != rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE ||
    member.members_ == nullptr)
  {
    return nullptr;
  }
  return static_cast<const MessageMembers *>(member.members_->data);
}

// A fixed array has its size in the descriptor and no count on the wire; a sequence (bounded or
// not) carries its count.
bool is_fixed_array(const MessageMember & member)
{
  return member.is_array_ && !member.is_upper_bound_ && member.array_size_ != 0;
}

bool is_sequence(const MessageMember & member)
{
  return member.is_array_ && !is_fixed_array(member);
}

size_t padding(size_t position, size_t alignment)
{
  return (alignment - position % alignment) % alignment;
}

size_t saturating_add(size_t a, size_t b)
{
  return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}
size_t saturating_multiply(size_t a, size_t b)
{
  return a != 0 && b > SIZE_MAX / a ? SIZE_MAX : a * b;
}

// A lower bound of the bytes one message of `type` takes on the wire (padding left out): what a
// hostile count of such messages must at least be backed by.
size_t minimal_size(const MessageMembers & type)
{
  size_t total = 0;
  for (uint32_t i = 0; i < type.member_count_; ++i) {
    const MessageMember & member = type.members_[i];
    size_t each = 0;
    if (is_sequence(member)) {
      each = 4;
    } else {
      Primitive primitive;
      const MessageMembers * nested = nested_of(member);
      if (primitive_of(member.type_id_, primitive)) {
        each = primitive.wire;
      } else if (is_string(member)) {
        each = 4;  // the length; an empty string may come without its NUL
      } else if (is_wstring(member)) {
        each = 4;
      } else if (nested != nullptr) {
        each = minimal_size(*nested);
      }
      each = saturating_multiply(each, member.is_array_ ? member.array_size_ : 1);
    }
    total = saturating_add(total, each);
  }
  return total;
}

template<size_t kWidth>
void copy_reversed_each(uint8_t * to, const uint8_t * from, size_t count)
{
  for (size_t i = 0; i < count; ++i, to += kWidth, from += kWidth) {
    if constexpr (kWidth == 2) {
      uint16_t value;
      std::memcpy(&value, from, 2);
      value = __builtin_bswap16(value);
      std::memcpy(to, &value, 2);
    } else if constexpr (kWidth == 4) {
      uint32_t value;
      std::memcpy(&value, from, 4);
      value = __builtin_bswap32(value);
      std::memcpy(to, &value, 4);
    } else if constexpr (kWidth == 8) {
      uint64_t value;
      std::memcpy(&value, from, 8);
      value = __builtin_bswap64(value);
      std::memcpy(to, &value, 8);
    } else {
      uint8_t value[kWidth];
      std::memcpy(value, from, kWidth);
      std::reverse(value, value + kWidth);
      std::memcpy(to, value, kWidth);
    }
  }
}

// Copies `count` elements of `width` bytes, reversing the bytes of each unless `same_order`.
void copy_elements(uint8_t * to, const uint8_t * from, size_t count, size_t width, bool same_order)
{
  if (same_order || width == 1) {
    std::memcpy(to, from, count * width);
    return;
  }
  switch (width) {
    case 2: copy_reversed_each<2>(to, from, count); break;
    case 4: copy_reversed_each<4>(to, from, count); break;
    case 8: copy_reversed_each<8>(to, from, count); break;
    default: copy_reversed_each<16>(to, from, count); break;
  }
}

// Boolean blocks are checked 64 bytes at a time, folded together without a branch per byte,
// and when they are copied too, in the same pass as the copy: one pass over the bytes costs
// about what a memcpy does, a check followed by a memcpy half as much again.
using Bytes16 = uint8_t __attribute__((vector_size(16)));

// Reads `count` bytes (and copies them to `to` unless it is null); false when one of them is
// neither 0 nor 1.
template<bool kCopies>
bool pass_booleans(uint8_t * to, const uint8_t * from, size_t count)
{
  Bytes16 seen = {};
  size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    Bytes16 a, b, c, d;
    std::memcpy(&a, from + i, 16);
    std::memcpy(&b, from + i + 16, 16);
    std::memcpy(&c, from + i + 32, 16);
    std::memcpy(&d, from + i + 48, 16);
    seen |= (a | b) | (c | d);
    if constexpr (kCopies) {
      std::memcpy(to + i, &a, 16);
      std::memcpy(to + i + 16, &b, 16);
      std::memcpy(to + i + 32, &c, 16);
      std::memcpy(to + i + 48, &d, 16);
    }
  }
  uint8_t folded = 0;
  for (; i < count; ++i) {
    folded |= from[i];
    if constexpr (kCopies) {
      to[i] = from[i];
    }
  }
  for (size_t lane = 0; lane < 16; ++lane) {
    folded |= seen[lane];
  }
  return (folded & 0xfe) == 0;
}

bool copy_booleans(uint8_t * to, const uint8_t * from, size_t count)
{
  return pass_booleans<true>(to, from, count);
}

bool all_booleans(const uint8_t * bytes, size_t count)
{
  return pass_booleans<false>(nullptr, bytes, count);
}

// The slow search, once a block is known to hold a byte other than 0 or 1.
size_t first_non_boolean(const uint8_t * bytes, size_t count)
{
  size_t i = 0;
  while (i < count && bytes[i] <= 1) {
    ++i;
  }
  return i;
}

uint32_t load_u32(const uint8_t * from, bool swap)
{
  uint32_t value;
  std::memcpy(&value, from, 4);
  return swap ? __builtin_bswap32(value) : value;
}

void store_u32_little(uint8_t * to, uint32_t value)
{
  if constexpr (!kLittleEndianHost) {
    value = __builtin_bswap32(value);
  }
  std::memcpy(to, &value, 4);
}

// ---- Encoding ----

// The output of an encode walk. Without a buffer it only counts, which is encoded_size.
template<bool kWrites>
class Writer
{
public:
  Writer(uint8_t * out, size_t capacity, size_t offset)
  : out_(out),
    capacity_(capacity),
    origin_(offset % kMaxAlignment)
  {
  }

  size_t position() const { return position_; }

  // Reserves `bytes` bytes aligned to `alignment` and, when writing, zeroes the padding before
  // them and points `at` at them. False when they do not fit.
  bool take(size_t alignment, size_t bytes, uint8_t *& at)
  {
    const size_t pad = padding(origin_ + position_, alignment);
    if (pad > capacity_ - position_ || bytes > capacity_ - position_ - pad) {
      return false;
    }
    if constexpr (kWrites) {
      if (pad != 0) {
        std::memset(out_ + position_, 0, pad);
      }
      at = out_ + position_ + pad;
    }
    position_ += pad + bytes;
    return true;
  }

  bool put_u32(size_t value)
  {
    if (value > UINT32_MAX) {
      return false;
    }
    uint8_t * at = nullptr;
    if (!take(4, 4, at)) {
      return false;
    }
    if constexpr (kWrites) {
      store_u32_little(at, static_cast<uint32_t>(value));
    }
    return true;
  }

private:
  uint8_t * out_;
  size_t capacity_;
  size_t origin_;
  size_t position_ = 0;
};

template<bool kWrites>
bool encode_members(const MessageMembers & type, const uint8_t * message, Writer<kWrites> & out);

template<bool kWrites>
bool encode_primitives(Writer<kWrites> & out, const Primitive & primitive, const uint8_t * block,
  size_t count)
{
  if (count > SIZE_MAX / primitive.wire) {
    return false;
  }
  const size_t bytes = count * primitive.wire;
  uint8_t * at = nullptr;
  if (!out.take(primitive.alignment, bytes, at)) {
    return false;
  }
  if constexpr (kWrites) {
    if (primitive.wide_char) {
      for (size_t i = 0; i < count; ++i) {
        uint16_t unit;
        std::memcpy(&unit, block + 2 * i, 2);
        store_u32_little(at + 4 * i, unit);
      }
    } else if (primitive.boolean) {
      // A slot written by someone else may hold any byte; the wire carries only 0 or 1.
      if (!copy_booleans(at, block, bytes)) {
        std::transform(at, at + bytes, at, [](uint8_t byte) { return byte != 0 ? 1 : 0; });
      }
    } else {
      copy_elements(at, block, count, primitive.wire, kLittleEndianHost);
    }
  }
  return true;
}

template<bool kWrites>
bool encode_string(Writer<kWrites> & out, const rosidl_runtime_c__String & text, size_t bound)
{
  const size_t size = text.data != nullptr ? text.size : 0;
  if ((bound != 0 && size > bound) || size >= UINT32_MAX || !out.put_u32(size + 1)) {
    return false;
  }
  uint8_t * at = nullptr;
  if (!out.take(1, size + 1, at)) {
    return false;
  }
  if constexpr (kWrites) {
    if (size != 0) {
      std::memcpy(at, text.data, size);
    }
    at[size] = 0;
  }
  return true;
}

template<bool kWrites>
bool encode_wstring(Writer<kWrites> & out, const rosidl_runtime_c__U16String & text, size_t bound)
{
  const size_t size = text.data != nullptr ? text.size : 0;
  if ((bound != 0 && size > bound) || !out.put_u32(size)) {
    return false;
  }
  const Primitive unit = {4, 4, false, true};
  return encode_primitives(out, unit, reinterpret_cast<const uint8_t *>(text.data), size);
}

template<bool kWrites>
bool encode_member(const MessageMember & member, const uint8_t * message, Writer<kWrites> & out)
{
  const uint8_t * field = message + member.offset_;
  size_t count = 1;
  if (member.is_array_) {
    if (member.get_const_function == nullptr) {
      return false;
    }
    if (is_fixed_array(member)) {
      count = member.array_size_;
    } else {
      if (member.size_function == nullptr) {
        return false;
      }
      count = member.size_function(field);
      if ((member.is_upper_bound_ && count > member.array_size_) || !out.put_u32(count)) {
        return false;
      }
    }
  }
  if (count == 0) {
    return true;
  }
  auto element = [&](size_t index) {
    return member.is_array_ ?
      static_cast<const uint8_t *>(member.get_const_function(field, index)) :
      field;
  };
  Primitive primitive;
  if (primitive_of(member.type_id_, primitive)) {
    return encode_primitives(out, primitive, element(0), count);
  }
  const MessageMembers * nested = nested_of(member);
  for (size_t i = 0; i < count; ++i) {
    bool written = false;
    if (is_string(member)) {
      written = encode_string(out, *reinterpret_cast<const rosidl_runtime_c__String *>(element(i)),
        member.string_upper_bound_);
    } else if (is_wstring(member)) {
      written =
        encode_wstring(out, *reinterpret_cast<const rosidl_runtime_c__U16String *>(element(i)),
          member.string_upper_bound_);
    } else if (nested != nullptr) {
      written = encode_members(*nested, element(i), out);
    }
    if (!written) {
      return false;
    }
  }
  return true;
}

template<bool kWrites>
bool encode_members(const MessageMembers & type, const uint8_t * message, Writer<kWrites> & out)
{
  for (uint32_t i = 0; i < type.member_count_; ++i) {
    if (!encode_member(type.members_[i], message, out)) {
      return false;
    }
  }
  return true;
}

// ---- Decoding and validation ----

// The input of a decode walk, and the failure once there is one.
struct Cursor
{
  Cursor(std::span<const uint8_t> input, size_t offset, bool other_order)
  : bytes(input),
    origin(offset % kMaxAlignment),
    swap(other_order)
  {
  }

  std::span<const uint8_t> bytes;
  size_t origin;  // the first byte's position from the alignment origin, modulo 8
  bool swap;      // the wire's byte order is not the host's
  size_t position = 0;
  DecodeResult failure;
};

bool fail(Cursor & in, DecodeError error, const MessageMember & member, size_t at, size_t index,
  size_t needed = 0, uint64_t announced = 0, bool in_length = false)
{
  in.failure.error = error;
  in.failure.consumed = at;
  in.failure.member = &member;
  in.failure.index = index;
  in.failure.in_length = in_length;
  in.failure.needed = needed;
  in.failure.announced = announced;
  return false;
}

// Where `bytes` bytes aligned to `alignment` start; false when they do not fit in what remains.
bool locate(const Cursor & in, size_t alignment, size_t bytes, size_t & at)
{
  at = in.position + padding(in.origin + in.position, alignment);
  return at <= in.bytes.size() && bytes <= in.bytes.size() - at;
}

bool read_length(Cursor & in, const MessageMember & member, size_t index, uint32_t & length)
{
  size_t at = 0;
  if (!locate(in, 4, 4, at)) {
    return fail(in, DecodeError::truncated, member, at, index, 4, 0, true);
  }
  length = load_u32(in.bytes.data() + at, in.swap);
  in.position = at + 4;
  return true;
}

template<bool kStores>
bool decode_members(const MessageMembers & type, uint8_t * message, Cursor & in);

template<bool kStores>
bool decode_primitives(Cursor & in, const MessageMember & member, const Primitive & primitive,
  size_t count, uint8_t * block)
{
  size_t at = 0;
  if (count > SIZE_MAX / primitive.wire ||
    !locate(in, primitive.alignment, count * primitive.wire, at))
  {
    return fail(in, DecodeError::truncated, member, at, kWholeMember,
      saturating_multiply(count, primitive.wire));
  }
  const size_t bytes = count * primitive.wire;
  const uint8_t * from = in.bytes.data() + at;
  if (primitive.boolean) {
    bool valid = false;
    if constexpr (kStores) {
      valid = copy_booleans(block, from, bytes);
      if (!valid) {
        std::memset(block, 0, bytes);  // no slot is left holding a byte no bool can
      }
    } else {
      valid = all_booleans(from, bytes);
    }
    if (!valid) {
      const size_t bad = first_non_boolean(from, bytes);
      return fail(in, DecodeError::bad_boolean, member, at + bad,
        member.is_array_ ? bad : kWholeMember, 0, from[bad]);
    }
  } else if constexpr (kStores) {
    if (primitive.wide_char) {
      for (size_t i = 0; i < count; ++i) {
        const auto unit = static_cast<uint16_t>(load_u32(from + 4 * i, in.swap));
        std::memcpy(block + 2 * i, &unit, 2);
      }
    } else {
      copy_elements(block, from, count, primitive.wire, !in.swap);
    }
  }
  in.position = at + bytes;
  return true;
}

template<bool kStores>
bool decode_string(Cursor & in, const MessageMember & member, size_t index,
  rosidl_runtime_c__String * text)
{
  uint32_t length = 0;
  if (!read_length(in, member, index, length)) {
    return false;
  }
  const size_t length_at = in.position - 4;
  if (length > in.bytes.size() - in.position) {
    return fail(in, DecodeError::length_beyond_payload, member, length_at, index, 0, length);
  }
  const uint8_t * characters = in.bytes.data() + in.position;
  if (length == 0) {
    // No characters and no terminator: ROS 2's Cyclone DDS layer and Fast CDR read it as the
    // empty string, and so do peers that write an empty string this way.
    if constexpr (kStores) {
      if (!rosidl_runtime_c__String__assignn(text, "", 0)) {
        return fail(in, DecodeError::no_memory, member, length_at, index, 0, length);
      }
    }
    return true;
  }
  if (characters[length - 1] != 0) {
    return fail(in, DecodeError::unterminated_string, member, length_at, index, 0, length);
  }
  if (member.string_upper_bound_ != 0 && length - 1 > member.string_upper_bound_) {
    return fail(in, DecodeError::bound_exceeded, member, length_at, index, 0, length);
  }
  if constexpr (kStores) {
    if (!rosidl_runtime_c__String__assignn(text, reinterpret_cast<const char *>(characters),
          length - 1))
    {
      return fail(in, DecodeError::no_memory, member, length_at, index, 0, length);
    }
  }
  in.position += length;
  return true;
}

template<bool kStores>
bool decode_wstring(Cursor & in, const MessageMember & member, size_t index,
  rosidl_runtime_c__U16String * text)
{
  uint32_t length = 0;
  if (!read_length(in, member, index, length)) {
    return false;
  }
  const size_t length_at = in.position - 4;
  // The code units follow the uint32 length, so they need no padding.
  if (length > (in.bytes.size() - in.position) / 4) {
    return fail(in, DecodeError::length_beyond_payload, member, length_at, index, 0, length);
  }
  if (member.string_upper_bound_ != 0 && length > member.string_upper_bound_) {
    return fail(in, DecodeError::bound_exceeded, member, length_at, index, 0, length);
  }
  uint8_t * units = nullptr;
  if constexpr (kStores) {
    // Resizing keeps the terminator in place and leaves room for the units written below.
    if (!rosidl_runtime_c__U16String__resize(text, length)) {
      return fail(in, DecodeError::no_memory, member, length_at, index, 0, length);
    }
    units = reinterpret_cast<uint8_t *>(text->data);
  }
  const Primitive unit = {4, 4, false, true};
  return decode_primitives<kStores>(in, member, unit, length, units);
}

template<bool kStores>
bool decode_member(const MessageMember & member, uint8_t * message, Cursor & in)
{
  uint8_t * field = kStores ? message + member.offset_ : nullptr;
  Primitive primitive;
  const bool is_primitive = primitive_of(member.type_id_, primitive);
  const MessageMembers * nested = nested_of(member);
  const bool shape_known = !member.is_array_ ||
    (is_fixed_array(member) ? member.get_function != nullptr :
                              member.get_function != nullptr && member.resize_function != nullptr);
  if ((!is_primitive && !is_string(member) && !is_wstring(member) && nested == nullptr) ||
    !shape_known)
  {
    return fail(in, DecodeError::unsupported_type, member, in.position, kWholeMember);
  }

  size_t count = 1;
  if (is_sequence(member)) {
    uint32_t announced = 0;
    if (!read_length(in, member, kWholeMember, announced)) {
      return false;
    }
    const size_t length_at = in.position - 4;
    if (announced != 0) {
      // What the elements need at least, checked before any storage is had for them.
      size_t room = in.bytes.size() - in.position;
      size_t each = 0;
      if (is_primitive) {
        room -= std::min(room, padding(in.origin + in.position, primitive.alignment));
        each = primitive.wire;
      } else if (is_string(member)) {
        each = 4;  // an empty one may come without its NUL
      } else if (is_wstring(member)) {
        each = 4;
      } else {
        each = std::max<size_t>(1, minimal_size(*nested));
      }
      if (announced > room / each) {
        return fail(in, DecodeError::length_beyond_payload, member, length_at, kWholeMember, 0,
          announced);
      }
    }
    if (member.is_upper_bound_ && announced > member.array_size_) {
      return fail(in, DecodeError::bound_exceeded, member, length_at, kWholeMember, 0, announced);
    }
    if constexpr (kStores) {
      // A sequence that already has the announced length keeps its block: every element is
      // written below, which is what a fresh one would get, without giving the block back and
      // taking it again (a reused sample's usual case).
      const bool same_length =
        member.size_function != nullptr && member.size_function(field) == announced;
      if (!same_length && !member.resize_function(field, announced)) {
        return fail(in, DecodeError::no_memory, member, length_at, kWholeMember, 0, announced);
      }
    }
    count = announced;
  } else if (member.is_array_) {
    count = member.array_size_;
  }
  if (count == 0) {
    return true;
  }

  auto element = [&](size_t index) -> uint8_t * {
    if constexpr (!kStores) {
      return nullptr;
    }
    return member.is_array_ ? static_cast<uint8_t *>(member.get_function(field, index)) : field;
  };
  if (is_primitive) {
    return decode_primitives<kStores>(in, member, primitive, count, element(0));
  }
  for (size_t i = 0; i < count; ++i) {
    const size_t index = member.is_array_ ? i : kWholeMember;
    bool read = false;
    if (is_string(member)) {
      read = decode_string<kStores>(in, member, index,
        reinterpret_cast<rosidl_runtime_c__String *>(element(i)));
    } else if (is_wstring(member)) {
      read = decode_wstring<kStores>(in, member, index,
        reinterpret_cast<rosidl_runtime_c__U16String *>(element(i)));
    } else {
      read = decode_members<kStores>(*nested, element(i), in);
    }
    if (!read) {
      return false;
    }
  }
  return true;
}

template<bool kStores>
bool decode_members(const MessageMembers & type, uint8_t * message, Cursor & in)
{
  for (uint32_t i = 0; i < type.member_count_; ++i) {
    if (!decode_member<kStores>(type.members_[i], message, in)) {
      return false;
    }
  }
  return true;
}

template<bool kStores>
DecodeResult walk_decode(const MessageMembers & type, std::span<const uint8_t> bytes, size_t offset,
  ByteOrder order, void * message)
{
  const bool little = order == ByteOrder::little;
  Cursor in(bytes, offset, little != kLittleEndianHost);
  if (!decode_members<kStores>(type, static_cast<uint8_t *>(message), in)) {
    return in.failure;
  }
  DecodeResult result;
  result.consumed = in.position;
  return result;
}

}  // namespace

bool encoded_size(const MessageMembers & type, const void * message, size_t offset, size_t & size)
{
  Writer<false> out(nullptr, SIZE_MAX, offset);
  if (!encode_members(type, static_cast<const uint8_t *>(message), out)) {
    return false;
  }
  size = out.position();
  return true;
}

bool encode(const MessageMembers & type, const void * message, size_t offset,
  std::span<uint8_t> out)
{
  // One walk: the writer refuses anything past the end, and a shorter message leaves room over.
  Writer<true> writer(out.data(), out.size(), offset);
  return encode_members(type, static_cast<const uint8_t *>(message), writer) &&
    writer.position() == out.size();
}

const char * describe(DecodeError error)
{
  switch (error) {
    case DecodeError::none: return "no error";
    case DecodeError::truncated: return "truncated";
    case DecodeError::length_beyond_payload: return "length beyond payload";
    case DecodeError::unterminated_string: return "unterminated string";
    case DecodeError::bound_exceeded: return "bound exceeded";
    case DecodeError::bad_boolean: return "bad boolean";
    case DecodeError::unsupported_type: return "unsupported type";
    case DecodeError::no_memory: return "no memory";
    case DecodeError::bad_header: return "no plain CDR header";
  }
  return "unknown error";
}

DecodeResult decode(const MessageMembers & type, std::span<const uint8_t> bytes, size_t offset,
  ByteOrder order, void * message)
{
  return walk_decode<true>(type, bytes, offset, order, message);
}

DecodeResult validate(const MessageMembers & type, std::span<const uint8_t> bytes, size_t offset,
  ByteOrder order)
{
  return walk_decode<false>(type, bytes, offset, order, nullptr);
}

}  // namespace brenquil::cdr
