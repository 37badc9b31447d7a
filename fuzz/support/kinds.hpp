// The two message kinds described once as traits: their functions, descriptors and fields, how
// the targets read a record into a value, make a value of input bytes and write it back.
#pragma once

#include <cstddef>
#include <cstring>

#include "brenquil_interfaces/srv/slave_control.h"
#include "descriptors.hpp"
#include "input.hpp"
#include "kind_functions.hpp"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "value.hpp"

namespace fuzz
{

using Request = brenquil_interfaces__srv__SlaveControl_Request;
using Response = brenquil_interfaces__srv__SlaveControl_Response;

// A runtime sequence or string owns a block exactly when its data pointer is set.
template<typename S>
size_t owned_block(const S & field)
{
  return field.data != nullptr ? 1 : 0;
}

template<typename S>
bool primitive_sequence_sound(const S & field)
{
  return field.size <= field.capacity &&
    (field.data != nullptr || (field.size == 0 && field.capacity == 0));
}

struct RequestKind
{
  using Message = Request;
  using Sequence = brenquil_interfaces__srv__SlaveControl_Request__Sequence;

  BRENQUIL_MESSAGE_AND_SEQUENCE_FUNCTIONS(brenquil_interfaces__srv__SlaveControl_Request)

  static const MessageMembers & members() { return *service_members().request_members_; }

  static Value read(const Request & msg)
  {
    Value value;
    value.items.assign(msg.slave_ids.data, msg.slave_ids.data + msg.slave_ids.size);
    value.command = msg.command;
    return value;
  }

  static bool fields_sound(const Request & msg) { return primitive_sequence_sound(msg.slave_ids); }
  static size_t owned_blocks(const Request & msg) { return owned_block(msg.slave_ids); }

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

  BRENQUIL_MESSAGE_AND_SEQUENCE_FUNCTIONS(brenquil_interfaces__srv__SlaveControl_Response)

  static const MessageMembers & members() { return *service_members().response_members_; }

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

}  // namespace fuzz
