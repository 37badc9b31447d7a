#include "message.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "rcutils/allocator.h"
#include "rosidl_runtime_c/message_initialization.h"
#include "rosidl_runtime_c/string.h"
#include "rosidl_runtime_c/string_functions.h"

namespace brenquil::inspector
{

DynamicMessage::DynamicMessage(const MessageMembers & type)
: type_(type)
{
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  memory_ = allocator.zero_allocate(1, type.size_of_, allocator.state);
  if (memory_ != nullptr) {
    type.init_function(memory_, ROSIDL_RUNTIME_C_MSG_INIT_ALL);
  }
}

DynamicMessage::~DynamicMessage()
{
  if (memory_ == nullptr) {
    return;
  }
  type_.fini_function(memory_);
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  allocator.deallocate(memory_, allocator.state);
}

size_t element_count(const MessageMember & member, const void * message)
{
  return member.is_array_ ? member.size_function(field_of(message, member)) : 1;
}

bool resize_sequence(const MessageMember & member, void * message, size_t count)
{
  return member.resize_function(field_of(message, member), count);
}

std::string_view read_string(const MessageMember & member, const void * message)
{
  const auto * string = static_cast<const rosidl_runtime_c__String *>(field_of(message, member));
  return string->data != nullptr ? std::string_view(string->data, string->size) : std::string_view();
}

bool write_string(const MessageMember & member, void * message, std::string_view text)
{
  auto * string = static_cast<rosidl_runtime_c__String *>(field_of(message, member));
  // assignn wants a non-null source even for no characters.
  return rosidl_runtime_c__String__assignn(string, text.empty() ? "" : text.data(), text.size());
}

namespace
{

std::string_view trim_spaces(std::string_view text)
{
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  return text;
}

// Spaces around a value are the shell's quoting habit ("1, 2, 3"), not part of it.
template<typename T>
Status parse_value(std::string_view text, const char * type, T & value)
{
  text = trim_spaces(text);
  const std::string quoted = "'" + std::string(text) + "'";
  const char * end = text.data() + text.size();
  if constexpr (std::is_same_v<T, bool>) {
    if (text == "true" || text == "false") {
      value = text == "true";
      return Status::ok();
    }
    return Status::fail(quoted + " is not a boolean (true or false)");
  } else if constexpr (std::is_floating_point_v<T>) {
    double parsed = 0;
    auto [next, error] = std::from_chars(text.data(), end, parsed);
    if (text.empty() || error != std::errc() || next != end) {
      return Status::fail(quoted + " is not a number");
    }
    value = static_cast<T>(parsed);
    return Status::ok();
  } else {
    using Limits = std::numeric_limits<T>;
    const bool negative = !text.empty() && text.front() == '-';
    std::from_chars_result result{};
    int64_t signed_value = 0;
    uint64_t unsigned_value = 0;
    result = negative ? std::from_chars(text.data(), end, signed_value) :
      std::from_chars(text.data(), end, unsigned_value);
    if (text.empty() || result.ptr != end ||
      (result.ec != std::errc() && result.ec != std::errc::result_out_of_range))
    {
      return Status::fail(quoted + " is not a number");
    }
    if (negative && (result.ec != std::errc() || signed_value < static_cast<int64_t>(Limits::min()))) {
      return Status::fail(quoted + " is under " + std::to_string(Limits::min()) +
               ", the smallest " + type);
    }
    if (!negative && (result.ec != std::errc() || unsigned_value > static_cast<uint64_t>(Limits::max()))) {
      return Status::fail(quoted + " is over " + std::to_string(Limits::max()) +
               ", the largest " + type);
    }
    value = negative ? static_cast<T>(signed_value) : static_cast<T>(unsigned_value);
    return Status::ok();
  }
}

std::vector<std::string_view> split_list(std::string_view text)
{
  std::vector<std::string_view> items;
  if (text.empty()) {
    return items;
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) {
      return items;
    }
    start = comma + 1;
  }
}

template<typename T>
Status assign_primitive_list_from_text(
  const MessageMember & member, void * message, std::string_view text)
{
  const char * type = type_name(member.type_id_);
  if (!member.is_array_) {
    T value{};
    Status status = parse_value(text, type, value);
    if (status) {
      write_primitive<T>(member, message, 0, value);
    }
    return status;
  }
  const std::vector<std::string_view> items = split_list(text);
  std::vector<T> values(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    T value{};
    Status status = parse_value(items[i], type, value);
    if (!status) {
      return Status::fail("item " + std::to_string(i + 1) + ": " + status.reason());
    }
    values[i] = value;
  }
  if (member.is_upper_bound_ && values.size() > member.array_size_) {
    return Status::fail(std::to_string(values.size()) + " items, over the bound of " +
             std::to_string(member.array_size_));
  }
  if (!resize_sequence(member, message, values.size())) {
    return Status::fail("cannot allocate " + std::to_string(values.size()) + " elements");
  }
  for (size_t i = 0; i < values.size(); ++i) {
    write_primitive<T>(member, message, i, static_cast<T>(values[i]));
  }
  return Status::ok();
}

// yaml-cpp writes one-byte integers as characters; widen them to print numbers.
template<typename T>
auto yaml_value(T value)
{
  if constexpr (std::is_same_v<T, uint8_t>) {
    return static_cast<unsigned>(value);
  } else if constexpr (std::is_same_v<T, int8_t>) {
    return static_cast<int>(value);
  } else {
    return value;
  }
}

}  // namespace

Status assign_from_text(const MessageMember & member, void * message, std::string_view text)
{
  if (shape_of(member) == Shape::string) {
    if (member.string_upper_bound_ != 0 && text.size() > member.string_upper_bound_) {
      return Status::fail(std::to_string(text.size()) + " characters, over the bound of " +
               std::to_string(member.string_upper_bound_));
    }
    return write_string(member, message, text) ?
           Status::ok() : Status::fail("cannot allocate the string");
  }
  Status status = Status::fail("type not handled");
  with_primitive_type(member.type_id_, [&](auto tag) {
      status = assign_primitive_list_from_text<decltype(tag)>(member, message, text);
    });
  return status;
}

Status assign_primitive_from_text(
  const MessageMember & member, void * message, size_t index, std::string_view text)
{
  Status status = Status::fail("type not handled");
  with_primitive_type(member.type_id_, [&](auto tag) {
      using T = decltype(tag);
      T value{};
      status = parse_value(text, type_name(member.type_id_), value);
      if (status) {
        write_primitive<T>(member, message, index, value);
      }
    });
  return status;
}

std::string to_yaml(const MessageMembers & type, const void * message)
{
  YAML::Emitter out;
  out.SetOutputCharset(YAML::EscapeNonAscii);
  out << YAML::BeginMap;
  for (uint32_t i = 0; i < type.member_count_; ++i) {
    const MessageMember & member = type.members_[i];
    out << YAML::Key << member.name_ << YAML::Value;
    if (shape_of(member) == Shape::string) {
      out << std::string(read_string(member, message));
      continue;
    }
    with_primitive_type(member.type_id_, [&](auto tag) {
        using T = decltype(tag);
        if (!member.is_array_) {
          out << yaml_value(read_primitive<T>(member, message, 0));
          return;
        }
        out << YAML::Flow << YAML::BeginSeq;
        const size_t count = element_count(member, message);
        for (size_t index = 0; index < count; ++index) {
          out << yaml_value(read_primitive<T>(member, message, index));
        }
        out << YAML::EndSeq;
      });
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

std::string first_difference(const DynamicMessage & lhs, const DynamicMessage & rhs)
{
  const MessageMembers & type = lhs.type();
  for (uint32_t i = 0; i < type.member_count_; ++i) {
    const MessageMember & member = type.members_[i];
    const std::string name = member.name_;
    if (shape_of(member) == Shape::string) {
      if (read_string(member, lhs.data()) != read_string(member, rhs.data())) {
        return name;
      }
      continue;
    }
    const size_t count = element_count(member, lhs.data());
    if (count != element_count(member, rhs.data())) {
      return name + " (length)";
    }
    std::string difference;
    with_primitive_type(member.type_id_, [&](auto tag) {
        using T = decltype(tag);
        for (size_t index = 0; index < count && difference.empty(); ++index) {
          // Compared as bytes so that floating-point values must match exactly, NaN included.
          const T left = read_primitive<T>(member, lhs.data(), index);
          const T right = read_primitive<T>(member, rhs.data(), index);
          if (std::memcmp(&left, &right, sizeof(T)) != 0) {
            difference = member.is_array_ ? name + "[" + std::to_string(index) + "]" : name;
          }
        }
      });
    if (!difference.empty()) {
      return difference;
    }
  }
  return std::string();
}

}  // namespace brenquil::inspector
