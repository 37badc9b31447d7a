// Finding the SlaveControl introspection type support at run time, and what the inspector makes
// of its member descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rosidl_typesupport_introspection_c/message_introspection.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"

#include "status.hpp"

namespace brenquil::inspector
{

using MessageMember = rosidl_typesupport_introspection_c__MessageMember;
using MessageMembers = rosidl_typesupport_introspection_c__MessageMembers;
using ServiceMembers = rosidl_typesupport_introspection_c__ServiceMembers;

inline constexpr const char * kDefaultLibrary =
  "libbrenquil_interfaces__rosidl_typesupport_introspection_c.so";
inline constexpr const char * kServiceGetter =
  "rosidl_typesupport_introspection_c__get_service_type_support_handle__"
  "brenquil_interfaces__srv__SlaveControl";
inline constexpr const char * kIntrospectionIdentifier = "rosidl_typesupport_introspection_c";

// The introspection library opened with dlopen and the service descriptor its getter hands out.
// Closing the library invalidates every descriptor, so messages must be gone before this is.
class LoadedService
{
public:
  LoadedService() = default;
  LoadedService(const LoadedService &) = delete;
  LoadedService & operator=(const LoadedService &) = delete;
  ~LoadedService();

  // `library` is a file name for the loader's search path, or a path.
  Status open(const std::string & library);

  const ServiceMembers & service() const { return *service_; }

private:
  void * handle_ = nullptr;
  const ServiceMembers * service_ = nullptr;
};

// How a member is laid out in the record and on the wire. The inspector handles the shapes a
// plain interface package uses; anything else is refused when the service is loaded.
enum class Shape {
  scalar,    // one primitive at offset_
  string,    // a rosidl_runtime_c__String at offset_
  sequence,  // unbounded or bounded sequence of primitives, reached through the accessors
};

// Checks that every member of `message` has a shape above, with the accessors it needs.
Status check_supported(const MessageMembers & message);

Shape shape_of(const MessageMember & member);

// The interface name of a primitive or string type number ("uint8", "bool"), or null.
const char * type_name(uint8_t type_id);

// Byte size of one element of a primitive type number (0 for strings and unknown numbers).
size_t primitive_size(uint8_t type_id);

// Calls visit(T{}) with the C storage type of a primitive type number; false if none.
template<typename Visit>
bool with_primitive_type(uint8_t type_id, Visit && visit);

// The address of `member` inside a message record.
inline void * field_of(void * message, const MessageMember & member)
{
  return static_cast<char *>(message) + member.offset_;
}

inline const void * field_of(const void * message, const MessageMember & member)
{
  return static_cast<const char *>(message) + member.offset_;
}

}  // namespace brenquil::inspector

#include "type_support_inl.hpp"
