// A message known only through its descriptor: storage from the rcutils default allocator, set up
// by init_function and released by fini_function, and field access through offsets and accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "type_support.hpp"

namespace brenquil::inspector
{

class DynamicMessage
{
public:
  // Obtains size_of_ zeroed bytes and runs init_function; check ok() before use.
  explicit DynamicMessage(const MessageMembers & type);
  DynamicMessage(const DynamicMessage &) = delete;
  DynamicMessage & operator=(const DynamicMessage &) = delete;
  ~DynamicMessage();

  bool ok() const { return memory_ != nullptr; }
  const MessageMembers & type() const { return type_; }
  void * data() { return memory_; }
  const void * data() const { return memory_; }

private:
  const MessageMembers & type_;
  void * memory_ = nullptr;
};

namespace detail
{

// Boolean slots are read as bytes: a slot written by someone else need not hold 0 or 1, and
// loading such a byte as bool would be undefined.
template<typename T>
T from_bytes(const void * raw)
{
  if constexpr (std::is_same_v<T, bool>) {
    unsigned char byte;
    std::memcpy(&byte, raw, 1);
    return byte != 0;
  } else {
    T value;
    std::memcpy(&value, raw, sizeof(T));
    return value;
  }
}

}  // namespace detail

// Elements in a sequence member, 1 for a scalar or string member.
size_t element_count(const MessageMember & member, const void * message);

// Re-creates a sequence member with `count` elements; false when that storage cannot be had.
bool resize_sequence(const MessageMember & member, void * message, size_t count);

// Value of a primitive member: element `index` of a sequence (through fetch_function), or the
// scalar at offset_ (index ignored). T is the storage type with_primitive_type names.
template<typename T>
T read_primitive(const MessageMember & member, const void * message, size_t index)
{
  const void * field = field_of(message, member);
  if (!member.is_array_) {
    return detail::from_bytes<T>(field);
  }
  alignas(alignof(std::max_align_t)) unsigned char raw[sizeof(T)];
  member.fetch_function(field, index, raw);
  return detail::from_bytes<T>(raw);
}

template<typename T>
void write_primitive(const MessageMember & member, void * message, size_t index, T value)
{
  void * field = field_of(message, member);
  if (!member.is_array_) {
    std::memcpy(field, &value, sizeof(T));
  } else {
    member.assign_function(field, index, &value);
  }
}

std::string_view read_string(const MessageMember & member, const void * message);

// Replaces a string member's text through rosidl_runtime_c; false when it cannot allocate.
bool write_string(const MessageMember & member, void * message, std::string_view text);

// Sets a member from command-line text: a number or boolean, a comma-separated list of them
// for a sequence ("" is the empty list), or the text itself for a string. The reason of a
// failure names the bad item but not the member.
Status assign_from_text(const MessageMember & member, void * message, std::string_view text);

// The text without the spaces around it, as a value typed on a command line ("1, 2") has them.
std::string_view trim_spaces(std::string_view text);

// A comma-separated list of uint8 values, as assign_from_text reads a uint8[] member ("" is the
// empty list).
Status parse_uint8_list(std::string_view text, std::vector<uint8_t> & values);

// Parses one value of a primitive member's type (a number in range, or true or false) and
// writes it as element `index` of a sequence member, which already holds that many elements, or
// as the scalar (index ignored). Nothing is written when the text does not parse.
Status assign_primitive_from_text(const MessageMember & member, void * message, size_t index,
  std::string_view text);

// The message as a YAML mapping in declaration order, sequences in flow style. Sequences longer
// than `truncate_length` show that many items and a last item '...', strings that many bytes
// and "...". Every line starts with `indent`, for the message as the value of a key.
std::string to_yaml(const MessageMembers & type, const void * message,
  size_t truncate_length = SIZE_MAX, std::string_view indent = {});
inline std::string to_yaml(const DynamicMessage & message)
{
  return to_yaml(message.type(), message.data());
}

// Empty when both messages (of one type) are equal member by member; otherwise where they
// first differ, e.g. "slave_ids[2]".
std::string first_difference(const DynamicMessage & lhs, const DynamicMessage & rhs);

}  // namespace brenquil::inspector
