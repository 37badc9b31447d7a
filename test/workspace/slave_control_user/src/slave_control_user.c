/*
 * A downstream package's use of brenquil_interfaces: a request built through the message
 * library, copied into storage that the introspection type support describes and an rcutils
 * allocator provides, compared, then read and changed through the descriptors alone; a response
 * through rosidl_runtime_c's own functions. Exits non-zero on the first mismatch, naming it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brenquil_interfaces/srv/slave_control.h"
#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "rcutils/allocator.h"
#include "rosidl_runtime_c/message_initialization.h"
#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/service_type_support_struct.h"
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"

#define EXPECT(cond) \
  do { \
    if (!(cond)) { \
      fprintf(stderr, "slave_control_user: expected %s (line %d)\n", #cond, __LINE__); \
      exit(1); \
    } \
  } while (0)

typedef brenquil_interfaces__srv__SlaveControl_Request Request;
typedef brenquil_interfaces__srv__SlaveControl_Response Response;
typedef rosidl_typesupport_introspection_c__MessageMember Member;
typedef rosidl_typesupport_introspection_c__MessageMembers Members;

/* The introspection identifier, spelt out: the identifier variable lives in the archive the
 * package links privately, and a consumer compares the string. */
static const char kIntrospection[] = "rosidl_typesupport_introspection_c";

static const Member * member_named(const Members * members, const char * name)
{
  for (uint32_t i = 0; i < members->member_count_; ++i) {
    if (strcmp(members->members_[i].name_, name) == 0) {
      return &members->members_[i];
    }
  }
  fprintf(stderr, "slave_control_user: %s has no member %s\n", members->message_name_, name);
  exit(1);
}

static const Members * request_members(void)
{
  const rosidl_service_type_support_t * service =
    rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl();
  EXPECT(service != NULL && strcmp(service->typesupport_identifier, kIntrospection) == 0);
  const rosidl_typesupport_introspection_c__ServiceMembers * service_members = service->data;
  EXPECT(strcmp(service_members->service_namespace_, "brenquil_interfaces__srv") == 0);
  EXPECT(strcmp(service_members->service_name_, "SlaveControl") == 0);

  /* rosidl_runtime_c's lookup, as a middleware does it, reaches the same descriptors. */
  const rosidl_message_type_support_t * message = get_message_typesupport_handle(
    rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Request(),
    kIntrospection);
  EXPECT(message != NULL && message->data == service_members->request_members_);
  const Members * members = message->data;
  EXPECT(strcmp(members->message_name_, "SlaveControl_Request") == 0);
  EXPECT(members->size_of_ == sizeof(Request));
  return members;
}

int main(void)
{
  static const uint8_t kSlaves[] = {3, 5, 8};
  const size_t kCount = sizeof kSlaves;

  Request * request = brenquil_interfaces__srv__SlaveControl_Request__create();
  EXPECT(request != NULL);
  EXPECT(rosidl_runtime_c__uint8__Sequence__init(&request->slave_ids, kCount));
  memcpy(request->slave_ids.data, kSlaves, kCount);
  request->command = 7;

  /* A copy in storage the descriptors size and initialise. */
  const Members * members = request_members();
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  void * storage = allocator.allocate(members->size_of_, allocator.state);
  EXPECT(storage != NULL);
  memset(storage, 0xa5, members->size_of_);
  members->init_function(storage, ROSIDL_RUNTIME_C_MSG_INIT_ALL);
  Request * copy = storage;
  EXPECT(brenquil_interfaces__srv__SlaveControl_Request__copy(request, copy));
  EXPECT(brenquil_interfaces__srv__SlaveControl_Request__are_equal(request, copy));
  EXPECT(copy->slave_ids.data != request->slave_ids.data);

  /* What the copy holds, read through the descriptors. */
  const Member * slave_ids = member_named(members, "slave_ids");
  const Member * command = member_named(members, "command");
  void * ids_field = (char *)copy + slave_ids->offset_;
  EXPECT(slave_ids->is_array_ && slave_ids->array_size_ == 0);
  EXPECT(slave_ids->size_function(ids_field) == kCount);
  for (size_t i = 0; i < kCount; ++i) {
    uint8_t id = 0;
    slave_ids->fetch_function(ids_field, i, &id);
    EXPECT(id == kSlaves[i]);
  }
  EXPECT(*((const uint8_t *)copy + command->offset_) == 7);

  /* A slave added through the descriptors makes the copy differ from the original. */
  const uint8_t added = 13;
  EXPECT(slave_ids->resize_function(ids_field, kCount + 1));
  slave_ids->assign_function(ids_field, kCount, &added);
  EXPECT(copy->slave_ids.size == kCount + 1 && copy->slave_ids.data[kCount] == added);
  EXPECT(!brenquil_interfaces__srv__SlaveControl_Request__are_equal(request, copy));
  EXPECT(request->slave_ids.size == kCount);

  /* A response filled by rosidl_runtime_c's functions and compared with its copy. */
  Response response;
  Response response_copy;
  EXPECT(brenquil_interfaces__srv__SlaveControl_Response__init(&response));
  EXPECT(brenquil_interfaces__srv__SlaveControl_Response__init(&response_copy));
  EXPECT(rosidl_runtime_c__bool__Sequence__init(&response.success, kCount));
  response.success.data[1] = true;
  EXPECT(rosidl_runtime_c__String__assign(&response.message, "slave 5 answered"));
  EXPECT(brenquil_interfaces__srv__SlaveControl_Response__copy(&response, &response_copy));
  EXPECT(brenquil_interfaces__srv__SlaveControl_Response__are_equal(&response, &response_copy));
  EXPECT(strcmp(response_copy.message.data, "slave 5 answered") == 0);

  printf("slave_control_user: a request to %zu slaves, command %u, copied and compared; read and "
         "changed through %s\n",
    kCount, (unsigned)request->command, kIntrospection);

  brenquil_interfaces__srv__SlaveControl_Response__fini(&response_copy);
  brenquil_interfaces__srv__SlaveControl_Response__fini(&response);
  members->fini_function(storage);
  allocator.deallocate(storage, allocator.state);
  brenquil_interfaces__srv__SlaveControl_Request__destroy(request);
  return 0;
}
