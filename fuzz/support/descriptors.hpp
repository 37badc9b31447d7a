// The introspection descriptors of SlaveControl, and the reading and writing of a message through
// them alone, as a generic consumer does it.
#pragma once

#include <cstdint>
#include <cstring>

#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "check.hpp"
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_typesupport_introspection_c/field_types.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"
#include "value.hpp"

namespace fuzz
{

using MessageMember = rosidl_typesupport_introspection_c__MessageMember;
using MessageMembers = rosidl_typesupport_introspection_c__MessageMembers;

inline const rosidl_typesupport_introspection_c__ServiceMembers & service_members()
{
  const rosidl_service_type_support_t * handle =
    rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl();
  FUZZ_CHECK(handle != nullptr && handle->data != nullptr);
  return *static_cast<const rosidl_typesupport_introspection_c__ServiceMembers *>(handle->data);
}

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
inline bool write_through_descriptors(const MessageMembers & members, void * message,
  const Value & value, Value & expected)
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
