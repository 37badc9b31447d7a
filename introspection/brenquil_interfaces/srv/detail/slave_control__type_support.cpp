// Introspection type support of SlaveControl: descriptor tables, field accessors, init and fini
// wrappers, and the three handles completed on first use.
//
// Every table is constant-initialised from the record definitions, so nothing runs at load; the
// only writes after load are the first-use fills of the handles, each field exactly once.

#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <iterator>
#include <type_traits>

#include "rosidl_runtime_c/message_initialization.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_typesupport_introspection_c/field_types.h"
#include "rosidl_typesupport_introspection_c/identifier.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"

#include "brenquil_interfaces/srv/detail/slave_control__functions.h"
#include "brenquil_interfaces/srv/detail/slave_control__struct.h"

// The tables below are laid out for the Humble records: three-member handles, member descriptors
// ending in fetch, assign and resize, and service descriptors of request and response only.
// A runtime of another generation fails here rather than at run time.
static_assert(sizeof(rosidl_message_type_support_t) == 3 * sizeof(void *),
  "message type support handle must have exactly three members");
static_assert(sizeof(rosidl_service_type_support_t) == 3 * sizeof(void *),
  "service type support handle must have exactly three members");
static_assert(sizeof(rosidl_typesupport_introspection_c__ServiceMembers) == 4 * sizeof(void *),
  "service descriptor must hold namespace, name, request and response only");
static_assert(offsetof(rosidl_typesupport_introspection_c__MessageMember, assign_function) ==
      offsetof(rosidl_typesupport_introspection_c__MessageMember, fetch_function) +
        sizeof(void *) &&
    offsetof(rosidl_typesupport_introspection_c__MessageMember, resize_function) ==
      offsetof(rosidl_typesupport_introspection_c__MessageMember, assign_function) +
        sizeof(void *) &&
    sizeof(rosidl_typesupport_introspection_c__MessageMember) ==
      offsetof(rosidl_typesupport_introspection_c__MessageMember, resize_function) + sizeof(void *),
  "member descriptor must end in fetch_function, assign_function, resize_function");

#define BRENQUIL_EXPORT extern "C" ROSIDL_TYPESUPPORT_INTROSPECTION_C_PUBLIC_brenquil_interfaces

namespace
{

using Request = brenquil_interfaces__srv__SlaveControl_Request;
using Response = brenquil_interfaces__srv__SlaveControl_Response;
using MessageMember = rosidl_typesupport_introspection_c__MessageMember;
using MessageMembers = rosidl_typesupport_introspection_c__MessageMembers;
using ServiceMembers = rosidl_typesupport_introspection_c__ServiceMembers;

// Accessors of an unbounded sequence field of one-byte elements, seen through `untyped_member`,
// the address of the sequence record inside its message. Indices are the caller's to keep in
// range, as the descriptor contract says.
template<typename S, bool (*sequence_init)(S *, size_t), void (*sequence_fini)(S *)>
struct SequenceField
{
  using Element = typename std::remove_pointer<decltype(S::data)>::type;

  static size_t size(const void * untyped_member)
  {
    return static_cast<const S *>(untyped_member)->size;
  }

  static const void * get_const(const void * untyped_member, size_t index)
  {
    return &static_cast<const S *>(untyped_member)->data[index];
  }

  static void * get(void * untyped_member, size_t index)
  {
    return &static_cast<S *>(untyped_member)->data[index];
  }

  // Element copies go byte-wise: a boolean slot written by a foreign consumer need not hold 0 or 1.
  static void fetch(const void * untyped_member, size_t index, void * value)
  {
    memcpy(value, get_const(untyped_member, index), sizeof(Element));
  }

  static void assign(void * untyped_member, size_t index, const void * value)
  {
    memcpy(get(untyped_member, index), value, sizeof(Element));
  }

  // Always re-creates the block, even for the current size: the contract carries no values over.
  static bool resize(void * untyped_member, size_t size)
  {
    auto * sequence = static_cast<S *>(untyped_member);
    sequence_fini(sequence);
    return sequence_init(sequence, size);
  }
};

using SlaveIdsField = SequenceField<rosidl_runtime_c__uint8__Sequence,
  rosidl_runtime_c__uint8__Sequence__init, rosidl_runtime_c__uint8__Sequence__fini>;
using SuccessField = SequenceField<rosidl_runtime_c__boolean__Sequence,
  rosidl_runtime_c__boolean__Sequence__init, rosidl_runtime_c__boolean__Sequence__fini>;

// The handles are completed by one writer each. The first caller runs the record's filler under
// pthread_once and concurrent first callers wait there; later calls see the completed record
// through one acquire load and never reach pthread_once. Each field is stored exactly once,
// with release order, so readers that found it set (or came back from pthread_once) may read
// the records plainly from then on. A compare-exchange per field would also store each value
// once, but every losing caller's exchange still counts as a write to the field, unordered with
// the plain reads of the winner's callers.
template<typename T>
T * load_acquire(T *& field)
{
  return std::atomic_ref<T *>(field).load(std::memory_order_acquire);
}

template<typename T>
void store_release(T *& field, T * value)
{
  std::atomic_ref<T *>(field).store(value, std::memory_order_release);
}

}  // namespace

// ---- Exported accessors and wrappers, one set per message ----
// Each forwards to the generic accessor of its field or to the message library.

BRENQUIL_EXPORT size_t
brenquil_interfaces__srv__SlaveControl_Request__rosidl_typesupport_introspection_c__size_function__SlaveControl_Request__slave_ids(
  const void * untyped_member)
{
  return SlaveIdsField::size(untyped_member);
}
BRENQUIL_EXPORT const void *
brenquil_interfaces__srv__SlaveControl_Request__rosidl_typesupport_introspection_c__get_const_function__SlaveControl_Request__slave_ids(
  const void * untyped_member, size_t index)
{
  return SlaveIdsField::get_const(untyped_member, index);
}
BRENQUIL_EXPORT void *
brenquil_interfaces__srv__SlaveControl_Request__rosidl_typesupport_introspection_c__get_function__SlaveControl_Request__slave_ids(
  void * untyped_member, size_t index)
{
  return SlaveIdsField::get(untyped_member, index);
}
BRENQUIL_EXPORT void
brenquil_interfaces__srv__SlaveControl_Request__rosidl_typesupport_introspection_c__fetch_function__SlaveControl_Request__slave_ids(
  const void * untyped_member, size_t index, void * value)
{
  SlaveIdsField::fetch(untyped_member, index, value);
}
BRENQUIL_EXPORT void
brenquil_interfaces__srv__SlaveControl_Request__rosidl_typesupport_introspection_c__assign_function__SlaveControl_Request__slave_ids(
  void * untyped_member, size_t index, const void * value)
{
  SlaveIdsField::assign(untyped_member, index, value);
}
BRENQUIL_EXPORT bool
brenquil_interfaces__srv__SlaveControl_Request__rosidl_typesupport_introspection_c__resize_function__SlaveControl_Request__slave_ids(
  void * untyped_member, size_t size)
{
  return SlaveIdsField::resize(untyped_member, size);
}

BRENQUIL_EXPORT size_t
brenquil_interfaces__srv__SlaveControl_Response__rosidl_typesupport_introspection_c__size_function__SlaveControl_Response__success(
  const void * untyped_member)
{
  return SuccessField::size(untyped_member);
}
BRENQUIL_EXPORT const void *
brenquil_interfaces__srv__SlaveControl_Response__rosidl_typesupport_introspection_c__get_const_function__SlaveControl_Response__success(
  const void * untyped_member, size_t index)
{
  return SuccessField::get_const(untyped_member, index);
}
BRENQUIL_EXPORT void *
brenquil_interfaces__srv__SlaveControl_Response__rosidl_typesupport_introspection_c__get_function__SlaveControl_Response__success(
  void * untyped_member, size_t index)
{
  return SuccessField::get(untyped_member, index);
}
BRENQUIL_EXPORT void
brenquil_interfaces__srv__SlaveControl_Response__rosidl_typesupport_introspection_c__fetch_function__SlaveControl_Response__success(
  const void * untyped_member, size_t index, void * value)
{
  SuccessField::fetch(untyped_member, index, value);
}
BRENQUIL_EXPORT void
brenquil_interfaces__srv__SlaveControl_Response__rosidl_typesupport_introspection_c__assign_function__SlaveControl_Response__success(
  void * untyped_member, size_t index, const void * value)
{
  SuccessField::assign(untyped_member, index, value);
}
BRENQUIL_EXPORT bool
brenquil_interfaces__srv__SlaveControl_Response__rosidl_typesupport_introspection_c__resize_function__SlaveControl_Response__success(
  void * untyped_member, size_t size)
{
  return SuccessField::resize(untyped_member, size);
}

// The initialisation mode is ignored: these messages have no defaults, so every mode initialises
// alike. A failed init leaves the message as the message library's init leaves it.

BRENQUIL_EXPORT void
brenquil_interfaces__srv__SlaveControl_Request__rosidl_typesupport_introspection_c__SlaveControl_Request_init_function(
  void * message_memory, enum rosidl_runtime_c__message_initialization)
{
  static_cast<void>(
    brenquil_interfaces__srv__SlaveControl_Request__init(static_cast<Request *>(message_memory)));
}
BRENQUIL_EXPORT void
brenquil_interfaces__srv__SlaveControl_Request__rosidl_typesupport_introspection_c__SlaveControl_Request_fini_function(
  void * message_memory)
{
  brenquil_interfaces__srv__SlaveControl_Request__fini(static_cast<Request *>(message_memory));
}

BRENQUIL_EXPORT void
brenquil_interfaces__srv__SlaveControl_Response__rosidl_typesupport_introspection_c__SlaveControl_Response_init_function(
  void * message_memory, enum rosidl_runtime_c__message_initialization)
{
  static_cast<void>(
    brenquil_interfaces__srv__SlaveControl_Response__init(static_cast<Response *>(message_memory)));
}
BRENQUIL_EXPORT void
brenquil_interfaces__srv__SlaveControl_Response__rosidl_typesupport_introspection_c__SlaveControl_Response_fini_function(
  void * message_memory)
{
  brenquil_interfaces__srv__SlaveControl_Response__fini(static_cast<Response *>(message_memory));
}

// ---- Descriptor tables ----

namespace
{

// A plain field: no accessors, reached through its offset and type number alone.
constexpr MessageMember plain_member(const char * name, uint8_t type_id, size_t offset)
{
  return MessageMember{
    .name_ = name,
    .type_id_ = type_id,
    .string_upper_bound_ = 0,
    .members_ = nullptr,
    .is_array_ = false,
    .array_size_ = 0,
    .is_upper_bound_ = false,
    .offset_ = static_cast<uint32_t>(offset),
    .default_value_ = nullptr,
    .size_function = nullptr,
    .get_const_function = nullptr,
    .get_function = nullptr,
    .fetch_function = nullptr,
    .assign_function = nullptr,
    .resize_function = nullptr,
  };
}

// An unbounded sequence field with its six accessors.
constexpr MessageMember sequence_member(const char * name, uint8_t type_id, size_t offset,
  size_t (*size_function)(const void *), const void * (*get_const_function)(const void *, size_t),
  void * (*get_function)(void *, size_t), void (*fetch_function)(const void *, size_t, void *),
  void (*assign_function)(void *, size_t, const void *), bool (*resize_function)(void *, size_t))
{
  MessageMember member = plain_member(name, type_id, offset);
  member.is_array_ = true;
  member.size_function = size_function;
  member.get_const_function = get_const_function;
  member.get_function = get_function;
  member.fetch_function = fetch_function;
  member.assign_function = assign_function;
  member.resize_function = resize_function;
  return member;
}

static_assert(
  offsetof(Request, command) <= UINT32_MAX && offsetof(Response, message) <= UINT32_MAX);

#define BRENQUIL_REQUEST_TS(NAME) \
  brenquil_interfaces__srv__SlaveControl_Request__rosidl_typesupport_introspection_c__##NAME
#define BRENQUIL_RESPONSE_TS(NAME) \
  brenquil_interfaces__srv__SlaveControl_Response__rosidl_typesupport_introspection_c__##NAME

constinit const MessageMember
  brenquil_interfaces__srv__SlaveControl_Request__rosidl_typesupport_introspection_c__SlaveControl_Request_message_member_array
    [2] = {
      sequence_member("slave_ids", rosidl_typesupport_introspection_c__ROS_TYPE_UINT8,
        offsetof(Request, slave_ids),
        BRENQUIL_REQUEST_TS(size_function__SlaveControl_Request__slave_ids),
        BRENQUIL_REQUEST_TS(get_const_function__SlaveControl_Request__slave_ids),
        BRENQUIL_REQUEST_TS(get_function__SlaveControl_Request__slave_ids),
        BRENQUIL_REQUEST_TS(fetch_function__SlaveControl_Request__slave_ids),
        BRENQUIL_REQUEST_TS(assign_function__SlaveControl_Request__slave_ids),
        BRENQUIL_REQUEST_TS(resize_function__SlaveControl_Request__slave_ids)),
      plain_member("command", rosidl_typesupport_introspection_c__ROS_TYPE_UINT8,
        offsetof(Request, command)),
};

constinit const MessageMember
  brenquil_interfaces__srv__SlaveControl_Response__rosidl_typesupport_introspection_c__SlaveControl_Response_message_member_array
    [2] = {
      sequence_member("success", rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN,
        offsetof(Response, success),
        BRENQUIL_RESPONSE_TS(size_function__SlaveControl_Response__success),
        BRENQUIL_RESPONSE_TS(get_const_function__SlaveControl_Response__success),
        BRENQUIL_RESPONSE_TS(get_function__SlaveControl_Response__success),
        BRENQUIL_RESPONSE_TS(fetch_function__SlaveControl_Response__success),
        BRENQUIL_RESPONSE_TS(assign_function__SlaveControl_Response__success),
        BRENQUIL_RESPONSE_TS(resize_function__SlaveControl_Response__success)),
      plain_member("message", rosidl_typesupport_introspection_c__ROS_TYPE_STRING,
        offsetof(Response, message)),
};

constinit const MessageMembers
  brenquil_interfaces__srv__SlaveControl_Request__rosidl_typesupport_introspection_c__SlaveControl_Request_message_members =
    {
      .message_namespace_ = "brenquil_interfaces__srv",
      .message_name_ = "SlaveControl_Request",
      .member_count_ = std::size(BRENQUIL_REQUEST_TS(SlaveControl_Request_message_member_array)),
      .size_of_ = sizeof(Request),
      .members_ = BRENQUIL_REQUEST_TS(SlaveControl_Request_message_member_array),
      .init_function = BRENQUIL_REQUEST_TS(SlaveControl_Request_init_function),
      .fini_function = BRENQUIL_REQUEST_TS(SlaveControl_Request_fini_function),
};

constinit const MessageMembers
  brenquil_interfaces__srv__SlaveControl_Response__rosidl_typesupport_introspection_c__SlaveControl_Response_message_members =
    {
      .message_namespace_ = "brenquil_interfaces__srv",
      .message_name_ = "SlaveControl_Response",
      .member_count_ = std::size(BRENQUIL_RESPONSE_TS(SlaveControl_Response_message_member_array)),
      .size_of_ = sizeof(Response),
      .members_ = BRENQUIL_RESPONSE_TS(SlaveControl_Response_message_member_array),
      .init_function = BRENQUIL_RESPONSE_TS(SlaveControl_Response_init_function),
      .fini_function = BRENQUIL_RESPONSE_TS(SlaveControl_Response_fini_function),
};

// ---- Handles: null identifiers and service members at load, filled on first use ----

constinit rosidl_message_type_support_t
  brenquil_interfaces__srv__SlaveControl_Request__rosidl_typesupport_introspection_c__SlaveControl_Request_message_type_support_handle =
    {
      .typesupport_identifier = nullptr,
      .data = &BRENQUIL_REQUEST_TS(SlaveControl_Request_message_members),
      .func = get_message_typesupport_handle_function,
};

constinit rosidl_message_type_support_t
  brenquil_interfaces__srv__SlaveControl_Response__rosidl_typesupport_introspection_c__SlaveControl_Response_message_type_support_handle =
    {
      .typesupport_identifier = nullptr,
      .data = &BRENQUIL_RESPONSE_TS(SlaveControl_Response_message_members),
      .func = get_message_typesupport_handle_function,
};

constinit ServiceMembers
  brenquil_interfaces__srv__detail__slave_control__rosidl_typesupport_introspection_c__SlaveControl_service_members =
    {
      .service_namespace_ = "brenquil_interfaces__srv",
      .service_name_ = "SlaveControl",
      .request_members_ = nullptr,
      .response_members_ = nullptr,
};

constinit rosidl_service_type_support_t
  brenquil_interfaces__srv__detail__slave_control__rosidl_typesupport_introspection_c__SlaveControl_service_type_support_handle =
    {
      .typesupport_identifier = nullptr,
      .data =
        &brenquil_interfaces__srv__detail__slave_control__rosidl_typesupport_introspection_c__SlaveControl_service_members,
      .func = get_service_typesupport_handle_function,
};

constinit pthread_once_t request_handle_once = PTHREAD_ONCE_INIT;
constinit pthread_once_t response_handle_once = PTHREAD_ONCE_INIT;
constinit pthread_once_t service_once = PTHREAD_ONCE_INIT;

template<rosidl_message_type_support_t & handle>
void fill_message_handle()
{
  store_release(handle.typesupport_identifier, rosidl_typesupport_introspection_c__identifier);
}

template<rosidl_message_type_support_t & handle, pthread_once_t & once>
const rosidl_message_type_support_t * complete_message_handle()
{
  if (load_acquire(handle.typesupport_identifier) == nullptr) {
    pthread_once(&once, fill_message_handle<handle>);
  }
  return &handle;
}

}  // namespace

// ---- Getters ----

BRENQUIL_EXPORT const rosidl_message_type_support_t *
rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Request(
  void)
{
  return complete_message_handle<
    BRENQUIL_REQUEST_TS(SlaveControl_Request_message_type_support_handle), request_handle_once>();
}

BRENQUIL_EXPORT const rosidl_message_type_support_t *
rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Response(
  void)
{
  return complete_message_handle<BRENQUIL_RESPONSE_TS(
                                   SlaveControl_Response_message_type_support_handle),
    response_handle_once>();
}

namespace
{

auto & service_handle =
  brenquil_interfaces__srv__detail__slave_control__rosidl_typesupport_introspection_c__SlaveControl_service_type_support_handle;
auto & service_members =
  brenquil_interfaces__srv__detail__slave_control__rosidl_typesupport_introspection_c__SlaveControl_service_members;

// Runs once, on the records as they were at load. The message descriptors are taken from the
// message handles, which their own getters complete on the way; the response descriptor is
// stored last, so finding it set means the whole service is complete.
void fill_service()
{
  store_release(service_handle.typesupport_identifier,
    rosidl_typesupport_introspection_c__identifier);
  store_release(service_members.request_members_,
    static_cast<const MessageMembers *>(
      rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Request()
        ->data));
  store_release(service_members.response_members_,
    static_cast<const MessageMembers *>(
      rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Response()
        ->data));
}

}  // namespace

BRENQUIL_EXPORT const rosidl_service_type_support_t *
rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl(
  void)
{
  if (load_acquire(service_members.response_members_) == nullptr) {
    pthread_once(&service_once, fill_service);
  }
  return &service_handle;
}
