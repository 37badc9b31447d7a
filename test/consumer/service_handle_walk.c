/*
 * A generic consumer's use of the installed package: everything about the messages is learnt from
 * the service getter, the records are filled through the descriptors, and what they hold is then
 * read, copied and compared through the message library. Exits non-zero on the first mismatch.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brenquil_interfaces/srv/slave_control.h"
#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "rosidl_runtime_c/message_initialization.h"
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_typesupport_introspection_c/field_types.h"
#include "rosidl_typesupport_introspection_c/identifier.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"

#define EXPECT(cond) \
  do { \
    if (!(cond)) { \
      fprintf(stderr, "service_handle_walk.c:%d: expected %s\n", __LINE__, #cond); \
      exit(1); \
    } \
  } while (0)

typedef rosidl_typesupport_introspection_c__MessageMember Member;
typedef rosidl_typesupport_introspection_c__MessageMembers Members;

/* Finds a member by a linear search on its name. It exits instead of returning NULL, so callers
   use the result without a check; the pointer goes into the descriptor's own array and is not to
   be freed. */
static const Member * member_named(const Members * members, const char * name)
{
  for (uint32_t i = 0; i < members->member_count_; ++i) {
    if (strcmp(members->members_[i].name_, name) == 0) {
      return &members->members_[i];
    }
  }
  fprintf(stderr, "service_handle_walk: %s has no member %s\n", members->message_name_, name);
  exit(1);
}

/* Fresh storage of the descriptor's size, initialised through the descriptor. */
static void * new_message(const Members * members)
{
  void * memory = malloc(members->size_of_);
  EXPECT(memory != NULL);
  /* Garbage rather than zeros, as a consumer's storage may hold. */
  memset(memory, 0xa5, members->size_of_);
  /* With garbage underneath, the initialiser has to set the fields itself. The later checks that a
     new sequence and a new string have size 0 rely on this. */
  members->init_function(memory, ROSIDL_RUNTIME_C_MSG_INIT_ALL);
  return memory;
}

/* The finaliser must run before `free`, since the pointers to the buffers the record owns are
   inside this memory. */
static void delete_message(const Members * members, void * memory)
{
  members->fini_function(memory);
  free(memory);
}

/* Resizes the sequence member to `count` and assigns `values` one element at a time. */
static void fill_sequence(const Member * member, void * message, const void * values, size_t count,
  size_t element_size)
{
  void * field = (char *)message + member->offset_;
  /* Only an unbounded sequence can be given any `count`; a fixed array or a bounded sequence is
     turned away here. */
  EXPECT(member->is_array_ && !member->is_upper_bound_ && member->array_size_ == 0);
  EXPECT(member->size_function(field) == 0);
  EXPECT(member->resize_function(field, count));
  EXPECT(member->size_function(field) == count);
  for (size_t i = 0; i < count; ++i) {
    member->assign_function(field, i, (const char *)values + i * element_size);
  }
  /* Reading back starts after the last write, so an assignment that disturbed an earlier element
     is noticed as well. */
  for (size_t i = 0; i < count; ++i) {
    /* One byte of room, which fits the uint8 and bool elements used here. A wider element type
       needs a larger buffer, as `fetch_function` writes a whole element through the pointer. */
    unsigned char fetched = 0;
    member->fetch_function(field, i, &fetched);
    EXPECT(memcmp(&fetched, (const char *)values + i * element_size, element_size) == 0);
    /* The const and the mutable accessor must give the same address, that is, the element itself. */
    EXPECT(member->get_const_function(field, i) == (const char *)member->get_function(field, i));
  }
}

static void walk_request(const Members * members)
{
  typedef brenquil_interfaces__srv__SlaveControl_Request Request;
  EXPECT(strcmp(members->message_namespace_, "brenquil_interfaces__srv") == 0);
  EXPECT(strcmp(members->message_name_, "SlaveControl_Request") == 0);
  EXPECT(members->member_count_ == 2);
  EXPECT(members->size_of_ == sizeof(Request));
  const Member * slave_ids = member_named(members, "slave_ids");
  const Member * command = member_named(members, "command");
  /* Position matters as well as name: the descriptor must list the members in this order. */
  EXPECT(slave_ids == &members->members_[0] && command == &members->members_[1]);
  EXPECT(slave_ids->type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_UINT8);
  EXPECT(command->type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_UINT8);
  /* A scalar has no resize function, so a generic consumer must look at `is_array_` before calling
     one. */
  EXPECT(!command->is_array_ && command->resize_function == NULL);

  void * memory = new_message(members);
  const uint8_t ids[] = {4, 200, 17};
  fill_sequence(slave_ids, memory, ids, 3, sizeof ids[0]);
  *((uint8_t *)memory + command->offset_) = 7;

  /* The message library's view of the same record. */
  const Request * request = memory;
  /* Growing from empty to 3 is expected to reserve exactly 3 elements, with no spare capacity. */
  EXPECT(request->slave_ids.size == 3 && request->slave_ids.capacity == 3);
  EXPECT(memcmp(request->slave_ids.data, ids, sizeof ids) == 0);
  EXPECT(request->command == 7);

  Request * copy = brenquil_interfaces__srv__SlaveControl_Request__create();
  EXPECT(copy != NULL);
  /* The new record has an empty `slave_ids` against three ids here, so equality before the copy
     would mean the comparison misses differences. */
  EXPECT(!brenquil_interfaces__srv__SlaveControl_Request__are_equal(request, copy));
  EXPECT(brenquil_interfaces__srv__SlaveControl_Request__copy(request, copy));
  EXPECT(brenquil_interfaces__srv__SlaveControl_Request__are_equal(request, copy));
  /* Separate buffers show a deep copy. With a shared one, the change to `copy` below would alter
     `request` too and both would still compare equal. */
  EXPECT(copy->slave_ids.data != request->slave_ids.data);
  copy->slave_ids.data[1] = 201;
  EXPECT(!brenquil_interfaces__srv__SlaveControl_Request__are_equal(request, copy));

  /* A sequence holding the record survives a copy into a sequence that must grow. */
  brenquil_interfaces__srv__SlaveControl_Request__Sequence * sequence =
    brenquil_interfaces__srv__SlaveControl_Request__Sequence__create(2);
  brenquil_interfaces__srv__SlaveControl_Request__Sequence * sequence_copy =
    brenquil_interfaces__srv__SlaveControl_Request__Sequence__create(0);
  EXPECT(sequence != NULL && sequence_copy != NULL);
  /* Only element 1 gets the record; element 0 stays as created, so the sequence copy has to handle
     an empty record beside a filled one. */
  EXPECT(brenquil_interfaces__srv__SlaveControl_Request__copy(request, &sequence->data[1]));
  EXPECT(brenquil_interfaces__srv__SlaveControl_Request__Sequence__copy(sequence, sequence_copy));
  EXPECT(sequence_copy->size == 2);
  EXPECT(
    brenquil_interfaces__srv__SlaveControl_Request__Sequence__are_equal(sequence, sequence_copy));
  EXPECT(
    brenquil_interfaces__srv__SlaveControl_Request__are_equal(request, &sequence_copy->data[1]));
  brenquil_interfaces__srv__SlaveControl_Request__Sequence__destroy(sequence_copy);
  brenquil_interfaces__srv__SlaveControl_Request__Sequence__destroy(sequence);
  brenquil_interfaces__srv__SlaveControl_Request__destroy(copy);

  /* This record's memory came from `new_message()`, so it goes back the same way and not through
     the library's destroy function, which is for records made by its create. */
  delete_message(members, memory);
}

static void walk_response(const Members * members)
{
  typedef brenquil_interfaces__srv__SlaveControl_Response Response;
  EXPECT(strcmp(members->message_namespace_, "brenquil_interfaces__srv") == 0);
  EXPECT(strcmp(members->message_name_, "SlaveControl_Response") == 0);
  EXPECT(members->member_count_ == 2);
  EXPECT(members->size_of_ == sizeof(Response));
  const Member * success = member_named(members, "success");
  const Member * message = member_named(members, "message");
  EXPECT(success == &members->members_[0] && message == &members->members_[1]);
  EXPECT(success->type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN);
  EXPECT(message->type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_STRING);
  EXPECT(!message->is_array_ && message->resize_function == NULL);

  void * memory = new_message(members);
  const bool outcomes[] = {true, false, true, true};
  fill_sequence(success, memory, outcomes, 4, sizeof outcomes[0]);
  rosidl_runtime_c__String * text = (rosidl_runtime_c__String *)((char *)memory + message->offset_);
  /* The storage was filled with 0xa5 bytes, so size 0 shows that the initialiser reached the
     string as well as the sequence. */
  EXPECT(text->size == 0);
  EXPECT(rosidl_runtime_c__String__assign(text, "slave 2 did not answer"));

  const Response * response = memory;
  EXPECT(response->success.size == 4);
  /* Compares the four bools as raw bytes, which works because both sides are contiguous arrays of
     the same type. */
  EXPECT(memcmp(response->success.data, outcomes, sizeof outcomes) == 0);
  EXPECT(strcmp(response->message.data, "slave 2 did not answer") == 0);

  Response * copy = brenquil_interfaces__srv__SlaveControl_Response__create();
  EXPECT(copy != NULL);
  EXPECT(brenquil_interfaces__srv__SlaveControl_Response__copy(response, copy));
  EXPECT(brenquil_interfaces__srv__SlaveControl_Response__are_equal(response, copy));
  EXPECT(copy->message.data != response->message.data);
  /* Only the text of the copy changes and `success` stays equal, so the comparison below can fail
     only on the string. */
  EXPECT(rosidl_runtime_c__String__assign(&copy->message, "all answered"));
  EXPECT(!brenquil_interfaces__srv__SlaveControl_Response__are_equal(response, copy));
  brenquil_interfaces__srv__SlaveControl_Response__destroy(copy);

  delete_message(members, memory);
}

int main(void)
{
  const rosidl_service_type_support_t * service =
    rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl();
  EXPECT(service != NULL);
  /* One identifier per process: the handle holds the very variable this program links. */
  EXPECT(service->typesupport_identifier == rosidl_typesupport_introspection_c__identifier);
  /* The check above compares addresses; this one pins the text that the identifier holds. */
  EXPECT(strcmp(service->typesupport_identifier, "rosidl_typesupport_introspection_c") == 0);
  EXPECT(service->func == get_service_typesupport_handle_function);
  /* Asking the handle for its own identifier must return the handle itself. */
  EXPECT(service->func(service, rosidl_typesupport_introspection_c__identifier) == service);

  const rosidl_typesupport_introspection_c__ServiceMembers * members = service->data;
  EXPECT(strcmp(members->service_namespace_, "brenquil_interfaces__srv") == 0);
  EXPECT(strcmp(members->service_name_, "SlaveControl") == 0);
  /* Both walks dereference their descriptor at once, so the pointers are checked before either
     starts. */
  EXPECT(members->request_members_ != NULL && members->response_members_ != NULL);

  walk_request(members->request_members_);
  walk_response(members->response_members_);
  printf("service_handle_walk: request and response walked through the service handle\n");
  return 0;
}
