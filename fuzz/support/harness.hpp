// What the fuzz targets share: a reader over the input bytes, a plain value model of one message,
// the two message kinds described once as traits, and the reading and writing of a message both
// directly and as a generic consumer does it, through the introspection descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "brenquil_interfaces/srv/slave_control.h"
#include "rcutils/allocator.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_typesupport_introspection_c/field_types.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"
#include "kind_functions.hpp"
#include "test_allocator.hpp"

// A broken property ends the run as a crash, which is what libFuzzer records and the replay fails on.
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : fuzz::fail(#condition, __FILE__, __LINE__))

namespace fuzz
{

[[noreturn]] inline void fail(const char * condition, const char * file, int line)
{
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
  std::abort();
}

// Hands out the input a byte at a time; an exhausted input reads as zeros.
class Input
{
public:
  Input(const uint8_t * data, size_t size)
  : data_(data), size_(size) {}

  bool empty() const {return offset_ >= size_;}
  uint8_t byte() {return empty() ? 0 : data_[offset_++];}
  size_t below(size_t bound) {return byte() % bound;}

private:
  const uint8_t * data_;
  size_t size_;
  size_t offset_ = 0;
};

// The content of one message. A request uses `items` (slave_ids) and `command`; a response uses
// `items` (success, as 0 and 1) and `text` (message). Unused parts stay at their defaults.
struct Value
{
  std::vector<uint8_t> items;
  uint8_t command = 0;
  std::string text;

  bool operator==(const Value &) const = default;
};

// Field `index` of a value, in declaration order: the sequence field first, then the other one.
inline bool same_field(const Value & a, const Value & b, int index)
{
  return index == 0 ? a.items == b.items : a.command == b.command && a.text == b.text;
}

constexpr int kFieldCount = 2;

// True when `now` holds the first p fields of `copied` and the rest of `before`, for some p:
// what a copy that stops at its first failing field may leave behind.
inline bool is_field_prefix_copy(const Value & now, const Value & before, const Value & copied)
{
  for (int p = 0; p <= kFieldCount; ++p) {
    bool match = true;
    for (int i = 0; i < kFieldCount && match; ++i) {
      match = same_field(now, i < p ? copied : before, i);
    }
    if (match) {
      return true;
    }
  }
  return false;
}

using Request = brenquil_interfaces__srv__SlaveControl_Request;
using Response = brenquil_interfaces__srv__SlaveControl_Response;
using MessageMember = rosidl_typesupport_introspection_c__MessageMember;
using MessageMembers = rosidl_typesupport_introspection_c__MessageMembers;

// A runtime sequence or string owns a block exactly when its data pointer is set.
template<typename S>
size_t owned_block(const S & field) {return field.data != nullptr ? 1 : 0;}

template<typename S>
bool primitive_sequence_sound(const S & field)
{
  return field.size <= field.capacity &&
         (field.data != nullptr || (field.size == 0 && field.capacity == 0));
}

inline const rosidl_typesupport_introspection_c__ServiceMembers & service_members()
{
  const rosidl_service_type_support_t * handle =
    rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl();
  FUZZ_CHECK(handle != nullptr && handle->data != nullptr);
  return *static_cast<const rosidl_typesupport_introspection_c__ServiceMembers *>(handle->data);
}

// The functions of one type under the names the targets call them by; the targets also create
// and destroy sequence records.
#define FUZZ_KIND_FUNCTIONS(TYPE) \
  BRENQUIL_MESSAGE_AND_SEQUENCE_FUNCTIONS(TYPE) \
  static constexpr auto sequence_create = TYPE ## __Sequence__create; \
  static constexpr auto sequence_destroy = TYPE ## __Sequence__destroy;

struct RequestKind
{
  using Message = Request;
  using Sequence = brenquil_interfaces__srv__SlaveControl_Request__Sequence;

  FUZZ_KIND_FUNCTIONS(brenquil_interfaces__srv__SlaveControl_Request)

  static const MessageMembers & members() {return *service_members().request_members_;}

  static Value read(const Request & msg)
  {
    Value value;
    value.items.assign(msg.slave_ids.data, msg.slave_ids.data + msg.slave_ids.size);
    value.command = msg.command;
    return value;
  }

  static bool fields_sound(const Request & msg) {return primitive_sequence_sound(msg.slave_ids);}
  static size_t owned_blocks(const Request & msg) {return owned_block(msg.slave_ids);}

  static Value decode(Input & input)
  {
    Value value;
    value.items.resize(input.below(6));
    for (uint8_t & item : value.items) {
      item = input.byte();
    }
    value.command = input.byte();
    return value;
  }

  // Writes through the runtime's own functions, as code linking the message library would.
  static bool write(Request & msg, const Value & value)
  {
    rosidl_runtime_c__uint8__Sequence__fini(&msg.slave_ids);
    if (!rosidl_runtime_c__uint8__Sequence__init(&msg.slave_ids, value.items.size())) {
      return false;
    }
    if (!value.items.empty()) {
      std::memcpy(msg.slave_ids.data, value.items.data(), value.items.size());
    }
    msg.command = value.command;
    return true;
  }
};

struct ResponseKind
{
  using Message = Response;
  using Sequence = brenquil_interfaces__srv__SlaveControl_Response__Sequence;

  FUZZ_KIND_FUNCTIONS(brenquil_interfaces__srv__SlaveControl_Response)

  static const MessageMembers & members() {return *service_members().response_members_;}

  static Value read(const Response & msg)
  {
    Value value;
    // Byte-wise, so that a boolean slot holding something other than 0 or 1 shows as it is.
    value.items.resize(msg.success.size);
    if (msg.success.size != 0) {
      std::memcpy(value.items.data(), msg.success.data, msg.success.size);
    }
    value.text.assign(msg.message.data, msg.message.size);
    return value;
  }

  static bool fields_sound(const Response & msg)
  {
    const rosidl_runtime_c__String & text = msg.message;
    return primitive_sequence_sound(msg.success) && text.data != nullptr &&
           text.size < text.capacity && text.data[text.size] == '\0';
  }

  static size_t owned_blocks(const Response & msg)
  {
    return owned_block(msg.success) + owned_block(msg.message);
  }

  static Value decode(Input & input)
  {
    Value value;
    value.items.resize(input.below(6));
    for (uint8_t & item : value.items) {
      item = input.byte() & 1;
    }
    value.text.resize(input.below(8));
    for (char & c : value.text) {
      c = static_cast<char>('a' + input.below(26));
    }
    return value;
  }

  static bool write(Response & msg, const Value & value)
  {
    rosidl_runtime_c__boolean__Sequence__fini(&msg.success);
    if (!rosidl_runtime_c__boolean__Sequence__init(&msg.success, value.items.size())) {
      return false;
    }
    for (size_t i = 0; i < value.items.size(); ++i) {
      msg.success.data[i] = value.items[i] != 0;
    }
    return rosidl_runtime_c__String__assignn(&msg.message, value.text.data(), value.text.size());
  }
};

// Field access as a generic consumer does it, knowing only the descriptor: sequence members
// through their accessors, the byte and the string through offset and type number.
inline void * member_address(void * message, const MessageMember & member)
{
  return static_cast<uint8_t *>(message) + member.offset_;
}

inline const void * member_address(const void * message, const MessageMember & member)
{
  return static_cast<const uint8_t *>(message) + member.offset_;
}

inline Value read_through_descriptors(const MessageMembers & members, const void * message)
{
  Value value;
  for (uint32_t m = 0; m < members.member_count_; ++m) {
    const MessageMember & member = members.members_[m];
    const void * field = member_address(message, member);
    if (member.is_array_) {
      value.items.resize(member.size_function(field));
      for (size_t i = 0; i < value.items.size(); ++i) {
        member.fetch_function(field, i, &value.items[i]);
        FUZZ_CHECK(std::memcmp(member.get_const_function(field, i), &value.items[i], 1) == 0);
      }
    } else if (member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_STRING) {
      const auto * text = static_cast<const rosidl_runtime_c__String *>(field);
      value.text.assign(text->data, text->size);
    } else {
      FUZZ_CHECK(member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_UINT8);
      value.command = *static_cast<const uint8_t *>(field);
    }
  }
  return value;
}

// Writes `value` field by field, stopping at the first field that fails; returns whether all
// were written. A failed resize leaves the sequence empty (its old block went first); a failed
// string assignment leaves the string as it was.
inline bool write_through_descriptors(
  const MessageMembers & members, void * message, const Value & value, Value & expected)
{
  for (uint32_t m = 0; m < members.member_count_; ++m) {
    const MessageMember & member = members.members_[m];
    void * field = member_address(message, member);
    if (member.is_array_) {
      if (!member.resize_function(field, value.items.size())) {
        expected.items.clear();
        return false;
      }
      for (size_t i = 0; i < value.items.size(); ++i) {
        member.assign_function(field, i, &value.items[i]);
      }
      expected.items = value.items;
    } else if (member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_STRING) {
      auto * text = static_cast<rosidl_runtime_c__String *>(field);
      if (!rosidl_runtime_c__String__assignn(text, value.text.data(), value.text.size())) {
        return false;
      }
      expected.text = value.text;
    } else {
      *static_cast<uint8_t *>(field) = value.command;
      expected.command = value.command;
    }
  }
  return true;
}

}  // namespace fuzz
