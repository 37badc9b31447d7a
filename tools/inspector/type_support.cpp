/*
 * Loads a service's introspection library at run time and accepts its descriptors only after
 * checking them. open() goes from library to getter symbol to handle, confirms the type support
 * identifier, then checks the request and response descriptors and sets service_ last; service()
 * dereferences that pointer, so it needs an open() that succeeded. The functions after it sort
 * members by shape, name and size, and check_supported() settles beforehand what later code relies
 * on, such as non-null accessors.
 */
#include "type_support.hpp"

#include <dlfcn.h>

#include <cstring>

#include "rosidl_runtime_c/service_type_support_struct.h"
#include "rosidl_typesupport_introspection_c/field_types.h"

namespace brenquil::inspector
{

namespace
{

std::string loader_reason()
{
  // dlerror() hands out the pending error and clears it, so its result is kept; a second call
  // would give null.
  const char * reason = dlerror();
  return reason != nullptr ? reason : "no reason given";
}

Status check_message(const char * role, const MessageMembers * message)
{
  if (message == nullptr) {
    return Status::fail(std::string("the service descriptor has no ") + role + " descriptor");
  }
  // A null members_ is accepted when the count is 0, since loops over the members then never touch
  // it.
  if (message->init_function == nullptr || message->fini_function == nullptr ||
    (message->member_count_ != 0 && message->members_ == nullptr))
  {
    return Status::fail(std::string("the ") + role +
      " descriptor lacks its members or "
      "its init and fini functions");
  }
  return check_supported(*message);
}

}  // namespace

LoadedService::~LoadedService()
{
  // handle_ is also set when open() failed after dlopen; those early returns leave the closing to
  // this destructor.
  if (handle_ != nullptr) {
    dlclose(handle_);
  }
}

Status LoadedService::open(const std::string & library)
{
  dlerror();
  // RTLD_NOW makes an unresolved function fail here, with a reason to report, and not at its first
  // call. RTLD_LOCAL keeps the symbols out of the global scope; dlsym on the handle still finds
  // them.
  handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    return Status::fail("cannot load " + library + ": " + loader_reason());
  }
  dlerror();
  void * symbol = dlsym(handle_, kServiceGetter);
  if (symbol == nullptr) {
    // The loader's reason names both the library and the symbol.
    return Status::fail("missing symbol: " + loader_reason());
  }
  using Getter = const rosidl_service_type_support_t * (*)();
  const rosidl_service_type_support_t * handle = reinterpret_cast<Getter>(symbol)();
  if (handle == nullptr || handle->data == nullptr) {
    return Status::fail(std::string(kServiceGetter) + " returned no service descriptor");
  }
  // data is an untyped pointer, so the identifier has to match before the cast below. The text is
  // compared, since equal strings in two libraries may have different addresses.
  if (handle->typesupport_identifier == nullptr ||
    std::strcmp(handle->typesupport_identifier, kIntrospectionIdentifier) != 0)
  {
    return Status::fail(std::string(kServiceGetter) + " returned a handle of type support '" +
      (handle->typesupport_identifier ? handle->typesupport_identifier : "(null)") + "', not " +
      kIntrospectionIdentifier);
  }
  const auto * service = static_cast<const ServiceMembers *>(handle->data);
  for (const Status & status : {check_message("request", service->request_members_),
         check_message("response", service->response_members_)})
  {
    if (!status.ok()) {
      return status;
    }
  }
  service_ = service;
  return Status::success();
}

Shape shape_of(const MessageMember & member)
{
  // Tested before the type number, or a sequence of strings would pass for a single string.
  if (member.is_array_) {
    return Shape::sequence;
  }
  return member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_STRING ? Shape::string :
                                                                                  Shape::scalar;
}

Status check_supported(const MessageMembers & message)
{
  for (uint32_t i = 0; i < message.member_count_; ++i) {
    const MessageMember & member = message.members_[i];
    const std::string name = member.name_ != nullptr ? member.name_ : "(unnamed)";
    // Size 0 means with_primitive_type has no storage type for the number. A long double has a
    // name in type_name() but size 0, so it is refused.
    const bool primitive = primitive_size(member.type_id_) != 0;
    const bool string = member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_STRING;
    if (member.name_ == nullptr || (!primitive && !string)) {
      return Status::fail(std::string(message.message_name_) + "." + name + ": type number " +
        std::to_string(member.type_id_) + " is not handled by this tool");
    }
    if (!member.is_array_) {
      continue;
    }
    // array_size_ is a capacity when is_upper_bound_ is set and a fixed length when it is not:
    // uint8[<=8] passes, uint8[8] is refused, and an unbounded sequence passes with 0.
    if (!primitive || (member.array_size_ != 0 && !member.is_upper_bound_)) {
      return Status::fail(std::string(message.message_name_) + "." + name +
        ": only sequences of primitives are handled by this tool");
    }
    if (member.size_function == nullptr || member.fetch_function == nullptr ||
      member.assign_function == nullptr || member.resize_function == nullptr)
    {
      return Status::fail(std::string(message.message_name_) + "." + name +
        ": sequence descriptor lacks its size, fetch, assign or resize function");
    }
  }
  return Status::success();
}

const char * type_name(uint8_t type_id)
{
  switch (type_id) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT: return "float32";
    case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE: return "float64";
    case rosidl_typesupport_introspection_c__ROS_TYPE_LONG_DOUBLE: return "long double";
    case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR: return "char";
    case rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR: return "wchar";
    case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN: return "bool";
    case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET: return "byte";
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8: return "uint8";
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT8: return "int8";
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16: return "uint16";
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT16: return "int16";
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32: return "uint32";
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT32: return "int32";
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64: return "uint64";
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT64: return "int64";
    case rosidl_typesupport_introspection_c__ROS_TYPE_STRING: return "string";
    case rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING: return "wstring";
    case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE: return "message";
    default: return nullptr;
  }
}

size_t primitive_size(uint8_t type_id)
{
  size_t size = 0;
  // The lambda runs only for a number that has a storage type, uint16 giving 2 for instance;
  // otherwise size keeps its 0.
  with_primitive_type(type_id, [&size](auto value) { size = sizeof(value); });
  return size;
}

}  // namespace brenquil::inspector
