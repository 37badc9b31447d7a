/*
 * Creates, fills, prints and compares messages whose type is known only at run time, through the
 * introspection descriptors. A DynamicMessage owns the storage, and the free functions find a
 * member in it by its descriptor. For primitives, with_primitive_type hands the C++ type to a
 * generic lambda; strings take a path of their own. Text is parsed into a typed value first and
 * written to the message only if that succeeds, while to_yaml and first_difference read the
 * members back in declaration order.
 */
#include "message.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "yaml_output.hpp"

#include "rcutils/allocator.h"
#include "rosidl_runtime_c/message_initialization.h"
#include "rosidl_runtime_c/string.h"
#include "rosidl_runtime_c/string_functions.h"

namespace brenquil::inspector
{

// A failed allocation leaves memory_ null and nothing initialised, which the destructor allows
// for; run_message asks ok() before it uses a message.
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
  // Finalised before the block is freed, because strings and sequences own memory that is reached
  // only through pointers inside the block.
  type_.fini_function(memory_);
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  allocator.deallocate(memory_, allocator.state);
}

// A plain member counts as one element, so first_difference can treat it as a list of length 1.
size_t element_count(const MessageMember & member, const void * message)
{
  return member.is_array_ ? member.size_function(field_of(message, member)) : 1;
}

// The list assigner below writes every element after this call, so it does not depend on what the
// resized sequence holds.
bool resize_sequence(const MessageMember & member, void * message, size_t count)
{
  return member.resize_function(field_of(message, member), count);
}

// The view points into the message and holds only until that string is changed or the message
// finalised. Its length comes from size and not from a terminator, so NUL bytes inside the text
// are kept.
std::string_view read_string(const MessageMember & member, const void * message)
{
  const auto * string = static_cast<const rosidl_runtime_c__String *>(field_of(message, member));
  return string->data != nullptr ? std::string_view(string->data, string->size) :
                                   std::string_view();
}

bool write_string(const MessageMember & member, void * message, std::string_view text)
{
  auto * string = static_cast<rosidl_runtime_c__String *>(field_of(message, member));
  // assignn wants a non-null source even for no characters.
  return rosidl_runtime_c__String__assignn(string, text.empty() ? "" : text.data(), text.size());
}

// Strips spaces only; a tab stays, and the parsers below then refuse the value.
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

namespace
{

// YAML's spellings of the special floats, which is how to_yaml writes them.
std::optional<double> yaml_special_float(std::string_view text)
{
  for (const std::string_view form : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (text == form) {
      return std::numeric_limits<double>::infinity();
    }
  }
  for (const std::string_view form : {"-.inf", "-.Inf", "-.INF"}) {
    if (text == form) {
      return -std::numeric_limits<double>::infinity();
    }
  }
  for (const std::string_view form : {".nan", ".NaN", ".NAN"}) {
    if (text == form) {
      return std::numeric_limits<double>::quiet_NaN();
    }
  }
  return std::nullopt;
}

// Sign and magnitude are kept apart so that one parser serves signed and unsigned types, and
// parse_value does the range check for each type.
struct IntegerText
{
  bool negative = false;
  uint64_t magnitude = 0;  // saturated at the largest uint64_t, which every type refuses
};

constexpr const char * kIntegerForms = " (integers are written 7, -7, 0x07, 0o7 or 0b111)";

// The integer forms on which ROS 2's YAML 1.1 reader and YAML 1.2 readers agree, with 0o octal
// that 1.2 adds. A leading 0 ("017") is refused: 1.1 reads it as octal, 1.2 as decimal, and a
// command that means 15 to one reader and 17 to another must not be sent.
Status parse_integer_text(std::string_view text, IntegerText & integer)
{
  integer.negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    text.remove_prefix(1);
  }
  int base = 10;
  // The sign is already gone, so "-0x1F" is seen as "0x1F" and gives 31 with negative set. A bare
  // "0x" is too short to count as a prefix; it stays decimal and is refused below at the x.
  if (text.size() > 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
      case 'X': base = 16; break;
      case 'o': base = 8; break;
      case 'b': base = 2; break;
      default: break;
    }
  }
  std::string_view digits = base == 10 ? text : text.substr(2);
  // A single "0" passes here. So does text with something other than digits in it, such as "0.5",
  // which the next test refuses as not an integer.
  if (base == 10 && digits.size() > 1 && digits.front() == '0' &&
    digits.find_first_not_of("0123456789") == std::string_view::npos)
  {
    return Status::fail(" has a leading 0, which YAML 1.1 reads as octal and YAML 1.2 as "
                        "decimal; write it without the 0, or as 0o...");
  }
  uint64_t magnitude = 0;
  const char * end = digits.data() + digits.size();
  const auto [next, error] = std::from_chars(digits.data(), end, magnitude, base);
  // from_chars stops at the first character that is no digit of the base, so "12a" leaves next
  // short of end. A further sign, as in "--5" or "0x-5", is refused too.
  if (digits.empty() || next != end || digits.front() == '+' || digits.front() == '-' ||
    (error != std::errc() && error != std::errc::result_out_of_range))
  {
    return Status::fail(std::string(" is not an integer") + kIntegerForms);
  }
  integer.magnitude = error == std::errc() ? magnitude : std::numeric_limits<uint64_t>::max();
  return Status::success();
}

// Spaces around a value are the shell's quoting habit ("1, 2, 3"), not part of it.
template<typename T>
Status parse_value(std::string_view text, const char * type, T & value)
{
  text = trim_spaces(text);
  // Appended rather than "'" + text: prepending to a temporary makes GCC 12 see an overlapping
  // copy (-Wrestrict) in the insert that operator+ turns it into.
  std::string quoted(1, '\'');
  quoted.append(text).push_back('\'');
  const char * end = text.data() + text.size();
  if constexpr (std::is_same_v<T, bool>) {
    if (text == "true" || text == "false") {
      value = text == "true";
      return Status::success();
    }
    return Status::fail(quoted + " is not a boolean (true or false)");
  } else if constexpr (std::is_floating_point_v<T>) {
    double parsed = 0;
    // Goes first because from_chars does not know the dotted forms and would refuse ".inf".
    if (std::optional<double> special = yaml_special_float(text)) {
      value = static_cast<T>(*special);
      return Status::success();
    }
    auto [next, error] = std::from_chars(text.data(), end, parsed);
    if (text.empty() || error != std::errc() || next != end) {
      return Status::fail(quoted + " is not a number");
    }
    value = static_cast<T>(parsed);
    return Status::success();
  } else {
    using Limits = std::numeric_limits<T>;
    IntegerText integer;
    if (Status status = parse_integer_text(text, integer); !status.ok()) {
      return Status::fail(quoted + status.reason());
    }
    // "-0" goes on to the branch below and is 0 for unsigned types too. For int8 the limit
    // computed here is 127: -128 has magnitude 128, less 1 is 127 and passes, while -129 gives 128
    // and is refused.
    if (integer.negative && integer.magnitude != 0) {
      // -(min + 1) + 1 is min's magnitude without overflowing the signed type.
      if (!Limits::is_signed ||
        integer.magnitude - 1 > static_cast<uint64_t>(-(static_cast<int64_t>(Limits::min()) + 1)))
      {
        return Status::fail(
          quoted + " is under " + std::to_string(Limits::min()) + ", the smallest " + type);
      }
      // For -128 this is -(127) - 1. Taking 1 off before the negation matters for the smallest
      // int64, whose magnitude does not fit in int64_t.
      value = static_cast<T>(-static_cast<int64_t>(integer.magnitude - 1) - 1);
      return Status::success();
    }
    if (integer.magnitude > static_cast<uint64_t>(Limits::max())) {
      return Status::fail(
        quoted + " is over " + std::to_string(Limits::max()) + ", the largest " + type);
    }
    value = static_cast<T>(integer.magnitude);
    return Status::success();
  }
}

// Empty text is an empty list, whereas "1," gives "1" and an empty item, which parse_value
// refuses. The items are views into text and must not outlive it.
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

// A failure names the item by its place, counted from 1.
template<typename T>
Status parse_list(std::string_view text, const char * type, std::vector<T> & values)
{
  const std::vector<std::string_view> items = split_list(text);
  values.assign(items.size(), T{});
  for (size_t i = 0; i < items.size(); ++i) {
    // Parsed into a local because vector<bool> has no bool elements that parse_value's reference
    // could bind to.
    T value{};
    Status status = parse_value(items[i], type, value);
    if (!status.ok()) {
      return Status::fail("item " + std::to_string(i + 1) + ": " + status.reason());
    }
    values[i] = value;
  }
  return Status::success();
}

// The whole text is parsed and the bound checked before the member is resized, so a bad item or
// too long a list leaves the message as it was.
template<typename T>
Status assign_primitive_list_from_text(const MessageMember & member, void * message,
  std::string_view text)
{
  const char * type = type_name(member.type_id_);
  if (!member.is_array_) {
    T value{};
    Status status = parse_value(text, type, value);
    if (status.ok()) {
      write_primitive<T>(member, message, 0, value);
    }
    return status;
  }
  std::vector<T> values;
  if (Status status = parse_list(text, type, values); !status.ok()) {
    return status;
  }
  if (member.is_upper_bound_ && values.size() > member.array_size_) {
    return Status::fail(std::to_string(values.size()) + " items, over the bound of " +
      std::to_string(member.array_size_));
  }
  if (!resize_sequence(member, message, values.size())) {
    return Status::fail("cannot allocate " + std::to_string(values.size()) + " elements");
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // The cast turns the proxy that vector<bool> returns into a plain bool.
    write_primitive<T>(member, message, i, static_cast<T>(values[i]));
  }
  return Status::success();
}

// The text of one primitive value: integers in decimal (one-byte ones as numbers, not
// characters), booleans as true and false, floats as yaml_float writes them.
template<typename T>
std::string yaml_value(T value)
{
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    return yaml_float(value);
  } else {
    return std::to_string(value);
  }
}

}  // namespace

Status parse_uint8_list(std::string_view text, std::vector<uint8_t> & values)
{
  return parse_list(text, "uint8", values);
}

// Strings are taken as they are, surrounding spaces included, and their bound counts bytes, so a
// multi-byte character uses up more than one.
Status assign_from_text(const MessageMember & member, void * message, std::string_view text)
{
  if (shape_of(member) == Shape::string) {
    if (member.string_upper_bound_ != 0 && text.size() > member.string_upper_bound_) {
      return Status::fail(std::to_string(text.size()) + " characters, over the bound of " +
        std::to_string(member.string_upper_bound_));
    }
    return write_string(member, message, text) ? Status::success() :
                                                 Status::fail("cannot allocate the string");
  }
  // The caller gets this failure unless with_primitive_type runs the lambda, which overwrites it.
  Status status = Status::fail("type not handled");
  with_primitive_type(member.type_id_, [&](auto tag) {
    status = assign_primitive_list_from_text<decltype(tag)>(member, message, text);
  });
  return status;
}

// Sets one element and never resizes, so for a sequence the caller must have made index valid
// first. A value that does not parse leaves the element untouched.
Status assign_primitive_from_text(const MessageMember & member, void * message, size_t index,
  std::string_view text)
{
  Status status = Status::fail("type not handled");
  with_primitive_type(member.type_id_, [&](auto tag) {
    using T = decltype(tag);
    T value{};
    status = parse_value(text, type_name(member.type_id_), value);
    if (status.ok()) {
      write_primitive<T>(member, message, index, value);
    }
  });
  return status;
}

std::string to_yaml(const MessageMembers & type, const void * message, size_t truncate_length,
  std::string_view indent)
{
  // Written by hand rather than by yaml-cpp's emitter, which leaves strings such as "off" or
  // "0x1F" plain and replaces invalid UTF-8 with U+FFFD.
  std::string out;
  for (uint32_t i = 0; i < type.member_count_; ++i) {
    const MessageMember & member = type.members_[i];
    out += indent;
    out += member.name_;
    out += ": ";
    if (shape_of(member) == Shape::string) {
      std::string_view text = read_string(member, message);
      if (text.size() > truncate_length) {
        // Cut where a character starts, so that the part shown stays the text it was.
        size_t cut = truncate_length;
        // UTF-8 continuation bytes have the top bits 10, which the mask tests. With "a", a
        // two-byte character and "b" cut at 2, text[2] is the second byte of the pair, so cut
        // moves back to 1 and "a..." is shown. The index is in range because the text is longer
        // than truncate_length.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
          --cut;
        }
        out += yaml_string(std::string(text.substr(0, cut)) + "...");
      } else {
        out += yaml_string(text);
      }
      out += '\n';
      continue;
    }
    with_primitive_type(member.type_id_, [&](auto tag) {
      using T = decltype(tag);
      if (!member.is_array_) {
        out += yaml_value(read_primitive<T>(member, message, 0));
        return;
      }
      out += '[';
      const size_t count = element_count(member, message);
      const size_t shown = std::min(count, truncate_length);
      for (size_t index = 0; index < shown; ++index) {
        if (index != 0) {
          out += ", ";
        }
        out += yaml_value(read_primitive<T>(member, message, index));
      }
      // As ros2 echo marks a cut list: a last item '...', still YAML.
      if (shown < count) {
        // Three elements 1, 2, 3 with a limit of 2 print as [1, 2, '...']; with a limit of 0
        // nothing stands before the mark, so it takes no comma.
        out += shown == 0 ? "'...'" : ", '...'";
      }
      out += ']';
    });
    out += '\n';
  }
  // A type without members still has to print as a YAML mapping, hence the braces.
  return out.empty() ? std::string(indent) + "{}\n" : out;
}

// Gives the first differing member in declaration order, or an empty string when the messages
// agree. Both must be of one type, as the descriptors of lhs are used to read rhs too.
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
    // Lengths are compared first so that the loop below can use one count for both sides without
    // reading past the shorter one.
    const size_t count = element_count(member, lhs.data());
    if (count != element_count(member, rhs.data())) {
      return name + " (length)";
    }
    // Carries the result out of the lambda, whose own return would not leave this function; once
    // set, it also ends the loop.
    std::string difference;
    with_primitive_type(member.type_id_, [&](auto tag) {
      using T = decltype(tag);
      for (size_t index = 0; index < count && difference.empty(); ++index) {
        // Compared as bytes so that floating-point values must match exactly, NaN included.
        const T left = read_primitive<T>(member, lhs.data(), index);
        const T right = read_primitive<T>(member, rhs.data(), index);
        // Unlike ==, this tells 0.0 from -0.0, which differ in the sign bit.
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
