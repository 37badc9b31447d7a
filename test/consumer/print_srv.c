/*
 * Writes the service's interface definition as a .srv file, rebuilt from what the service handle
 * describes: request members, "---", response members, each as "<type> <name>" in member order.
 * Exits non-zero on a member this cannot spell.
 */
#include <stdio.h>

#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "rosidl_typesupport_introspection_c/field_types.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"

/* Returns the .srv spelling of a type number, or NULL for one with no case here, such as a nested
   message; `print_members()` turns that NULL into an error. */
static const char * type_name(uint8_t type_id)
{
  switch (type_id) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT: return "float32";
    case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE: return "float64";
    case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR: return "char";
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
    default: return NULL;
  }
}

/* Returns 0 when each member was printed and 1 at the first one that cannot be spelled. Lines
   printed before that stay on stdout, so a caller has to look at the exit status before using the
   output. */
static int print_members(const rosidl_typesupport_introspection_c__MessageMembers * members)
{
  for (uint32_t i = 0; i < members->member_count_; ++i) {
    const rosidl_typesupport_introspection_c__MessageMember * member = &members->members_[i];
    const char * type = type_name(member->type_id_);
    if (type == NULL) {
      fprintf(stderr, "print_srv: %s.%s has type number %u\n", members->message_name_,
        member->name_, (unsigned)member->type_id_);
      return 1;
    }
    printf("%s", type);
    /* Zero means no bound. The bound belongs to the element type, so it goes before the brackets:
       a bound of 16 on a sequence of up to 4 strings gives `string<=16[<=4]`. */
    if (member->string_upper_bound_ != 0) {
      printf("<=%zu", member->string_upper_bound_);
    }
    if (member->is_array_) {
      /* An array member with size 0 is an unbounded sequence. Otherwise the same number is either
         a limit or an exact length: 4 prints as `[<=4]` when `is_upper_bound_` is set and as `[4]`
         when not. */
      if (member->array_size_ == 0) {
        printf("[]");
      } else {
        printf(member->is_upper_bound_ ? "[<=%zu]" : "[%zu]", member->array_size_);
      }
    }
    printf(" %s\n", member->name_);
  }
  return 0;
}

int main(void)
{
  const rosidl_service_type_support_t * handle =
    rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl();
  const rosidl_typesupport_introspection_c__ServiceMembers * service = handle->data;
  /* Returning here leaves out the separator, so a failed request part is not followed by a
     response part. */
  if (print_members(service->request_members_) != 0) {
    return 1;
  }
  printf("---\n");
  /* The result becomes the exit status, so a response member that cannot be spelled also ends in
     1. */
  return print_members(service->response_members_);
}
