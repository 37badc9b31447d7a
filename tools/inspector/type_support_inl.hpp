// The type-number dispatch behind with_primitive_type; included by type_support.hpp.
#pragma once

#include <cstdint>

#include "rosidl_typesupport_introspection_c/field_types.h"

namespace brenquil::inspector
{

// Only the matching case runs, but visit is instantiated for every type listed, so a generic
// lambda must compile with all of them. The types must match what the descriptors store, because
// read_primitive and write_primitive copy or pass exactly that type. A number added here also gets
// a non-zero primitive_size(), and with it check_supported() starts to accept members of that
// type.
template<typename Visit>
bool with_primitive_type(uint8_t type_id, Visit && visit)
{
  switch (type_id) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT: visit(float{}); return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE: visit(double{}); return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN: visit(bool{}); return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET: visit(uint8_t{}); return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8: visit(uint8_t{}); return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT8: visit(int8_t{}); return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16: visit(uint16_t{}); return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT16: visit(int16_t{}); return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32: visit(uint32_t{}); return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT32: visit(int32_t{}); return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64: visit(uint64_t{}); return true;
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT64: visit(int64_t{}); return true;
    default: return false;
  }
}

}  // namespace brenquil::inspector
