// The slave_ids accessors doing the least the descriptor contract allows, and a function that
// returns a static address; included once into the executable and once into the shared library
// of least work, each naming the two exported objects its own way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brenquil_interfaces/srv/detail/slave_control__struct.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_typesupport_introspection_c/field_types.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"

namespace
{

using Ids = rosidl_runtime_c__uint8__Sequence;

// Only the address is used, the value is never read. Internal linkage gives each binary its own
// object.
const int anchor = 0;

// `member` is the address of the slave_ids field itself, not of the message around it.
size_t ids_size(const void * member)
{
  return static_cast<const Ids *>(member)->size;
}

const void * ids_get_const(const void * member, size_t index)
{
  // Nothing checks the index: it must be below the current size. The pointer dies with the block
  // at the next resize.
  return &static_cast<const Ids *>(member)->data[index];
}

void * ids_get(void * member, size_t index)
{
  return &static_cast<Ids *>(member)->data[index];
}

void ids_fetch(const void * member, size_t index, void * value)
{
  *static_cast<uint8_t *>(value) = static_cast<const Ids *>(member)->data[index];
}

void ids_assign(void * member, size_t index, const void * value)
{
  // Overwrites a byte already in the block and never grows it, so resize has to come first.
  static_cast<Ids *>(member)->data[index] = *static_cast<const uint8_t *>(value);
}

bool ids_resize(void * member, size_t size)
{
  auto * ids = static_cast<Ids *>(member);
  // Released before init takes a new block, which would otherwise leak the old one. Old elements
  // are lost even when the size stays the same.
  rosidl_runtime_c__uint8__Sequence__fini(ids);
  return rosidl_runtime_c__uint8__Sequence__init(ids, size);
}

using LeastRequest = brenquil_interfaces__srv__SlaveControl_Request;

// Initialised by position. slave_ids is an array with size 0 and no upper bound, hence an
// unbounded sequence; command is a single byte and needs no accessors.
const rosidl_typesupport_introspection_c__MessageMember least_request_member_array[2] = {
  {"slave_ids", rosidl_typesupport_introspection_c__ROS_TYPE_UINT8, 0, nullptr, true, 0, false,
    offsetof(LeastRequest, slave_ids), nullptr, ids_size, ids_get_const, ids_get, ids_fetch,
    ids_assign, ids_resize},
  {"command", rosidl_typesupport_introspection_c__ROS_TYPE_UINT8, 0, nullptr, false, 0, false,
    offsetof(LeastRequest, command), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The literal 2 must follow the length of least_request_member_array.
#define BRENQUIL_BENCH_DEFINE_LEAST_ACCESSORS(STATIC_ADDRESS, MEMBERS) \
  extern "C" const void * STATIC_ADDRESS(void) \
  { \
    return &anchor; \
  } \
  extern "C" const rosidl_typesupport_introspection_c__MessageMembers MEMBERS = { \
    "brenquil_interfaces__srv", \
    "SlaveControl_Request", \
    2, \
    sizeof(LeastRequest), \
    least_request_member_array, \
    nullptr, \
    nullptr, \
  };
