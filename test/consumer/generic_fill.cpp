// A C++ consumer of the installed package that knows nothing of the fields when it writes them:
// each message is filled from its descriptor alone, member by member on the type number, and the
// message library must then read back the same values, copy and compare them, alone and in
// sequences. Exits non-zero on the first mismatch.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "brenquil_interfaces/srv/slave_control.h"
#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "rosidl_runtime_c/message_initialization.h"
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_typesupport_introspection_c/field_types.h"
#include "rosidl_typesupport_introspection_c/identifier.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"

namespace
{

using Members = rosidl_typesupport_introspection_c__MessageMembers;
using Request = brenquil_interfaces__srv__SlaveControl_Request;
using Response = brenquil_interfaces__srv__SlaveControl_Response;

// A failed check calls `std::exit`, which does not run the destructors of locals, so the records
// still held at that point go with the process.
#define EXPECT(cond) \
  do { \
    if (!(cond)) { \
      std::fprintf(stderr, "generic_fill.cpp:%d: expected %s\n", __LINE__, #cond); \
      std::exit(1); \
    } \
  } while (0)

// What the filler writes: element `i` of member `m`, and the text of a string member.
std::uint8_t byte_value(std::uint32_t m, std::size_t i)
{
  // The cast keeps the sum modulo 256. Member 0 holds 101, 114, 127 and member 1 starts at 138, so
  // a write to the wrong element or member shows up.
  return static_cast<std::uint8_t>(101 + 37 * m + 13 * i);
}
bool bool_value(std::uint32_t m, std::size_t i)
{
  // 13 is odd, so the low bit flips from one element to the next: 101, 114, 127 for member 0 give
  // true, false, true.
  return (byte_value(m, i) & 1) != 0;
}
std::size_t element_count(std::uint32_t m)
{
  return 3 + m;
}
std::string text_value(const char * name)
{
  return std::string("text of ") + name;
}

// Storage of one message, initialised and finalised through the descriptor only.
class Message
{
public:
  // A `new` array of unsigned char is aligned for any ordinary type that fits in it, so a record
  // can be built there. Its bytes are indeterminate until `init_function` has run, which is why
  // that call comes before any use of `field()` or `as()`.
  explicit Message(const Members & members)
  : members_(members),
    storage_(new unsigned char[members.size_of_])
  {
    members_.init_function(storage_.get(), ROSIDL_RUNTIME_C_MSG_INIT_SKIP);
  }
  // The destructor body runs before `storage_` is released, so the finaliser still works on live
  // memory.
  ~Message() { members_.fini_function(storage_.get()); }
  // The bytes hold pointers to buffers the record owns; a second `Message` with the same bytes
  // would finalise them twice.
  Message(const Message &) = delete;
  Message & operator=(const Message &) = delete;

  void * field(std::uint32_t m) { return storage_.get() + members_.members_[m].offset_; }
  template<typename Record>
  const Record & as() const
  {
    // Nothing is checked here: `round_trip()` compares the descriptor's size with `sizeof(Record)`
    // first. The reference is good only while this object lives.
    return *reinterpret_cast<const Record *>(storage_.get());
  }

private:
  const Members & members_;
  std::unique_ptr<unsigned char[]> storage_;
};

// Values depend on the member's position `m`, and `expect_filled()` repeats those positions as
// constants, so reordering the members means changing both specialisations of `Library`.
void fill(const Members & members, Message & message)
{
  for (std::uint32_t m = 0; m < members.member_count_; ++m) {
    const auto & member = members.members_[m];
    void * field = message.field(m);
    if (member.is_array_) {
      EXPECT(member.resize_function(field, element_count(m)));
      EXPECT(member.size_function(field) == element_count(m));
      for (std::size_t i = 0; i < element_count(m); ++i) {
        // `assign_function` takes an untyped pointer, so the local it points to must have exactly
        // the element's type.
        if (member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN) {
          const bool value = bool_value(m, i);
          member.assign_function(field, i, &value);
        } else {
          EXPECT(member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_UINT8);
          const std::uint8_t value = byte_value(m, i);
          member.assign_function(field, i, &value);
        }
      }
      // For a sequence `type_id_` names the element type. Without this jump a uint8 sequence would
      // also reach the UINT8 case below, which would overwrite the first byte of the sequence
      // structure.
      continue;
    }
    switch (member.type_id_) {
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8:
        *static_cast<std::uint8_t *>(field) = byte_value(m, 0);
        break;
      case rosidl_typesupport_introspection_c__ROS_TYPE_STRING:
        // The temporary string lives until the call returns, and the assignment copies its
        // characters into the message.
        EXPECT(rosidl_runtime_c__String__assign(static_cast<rosidl_runtime_c__String *>(field),
          text_value(member.name_).c_str()));
        break;
      // A string literal is never null, so its negation is false: this check fails whenever it is
      // reached and prints the text as the reason.
      default: EXPECT(!"a member type this service does not use");
    }
  }
}

// The message library's side of each message: its functions and how it reads what fill() wrote.
template<typename Record>
struct Library;

// `round_trip()` reaches the generated C functions through these uniform names. The primary
// template has no body, so a record type without a specialisation does not compile.
template<>
struct Library<Request>
{
  using Sequence = brenquil_interfaces__srv__SlaveControl_Request__Sequence;
  static constexpr auto create = brenquil_interfaces__srv__SlaveControl_Request__create;
  static constexpr auto destroy = brenquil_interfaces__srv__SlaveControl_Request__destroy;
  static constexpr auto copy = brenquil_interfaces__srv__SlaveControl_Request__copy;
  static constexpr auto are_equal = brenquil_interfaces__srv__SlaveControl_Request__are_equal;
  static constexpr auto sequence_create =
    brenquil_interfaces__srv__SlaveControl_Request__Sequence__create;
  static constexpr auto sequence_destroy =
    brenquil_interfaces__srv__SlaveControl_Request__Sequence__destroy;
  static constexpr auto sequence_copy =
    brenquil_interfaces__srv__SlaveControl_Request__Sequence__copy;
  static constexpr auto sequence_are_equal =
    brenquil_interfaces__srv__SlaveControl_Request__Sequence__are_equal;

  static void expect_filled(const Request & request)
  {
    EXPECT(request.slave_ids.size == element_count(0));
    for (std::size_t i = 0; i < request.slave_ids.size; ++i) {
      EXPECT(request.slave_ids.data[i] == byte_value(0, i));
    }
    // `command` is member 1 and a scalar, hence element 0: 101 + 37 = 138.
    EXPECT(request.command == byte_value(1, 0));
  }
  // Flipping one bit always gives a different value, here 138 to 139, so the records must then
  // compare unequal.
  static void change(Request & request) { request.command ^= 1; }
};

template<>
struct Library<Response>
{
  using Sequence = brenquil_interfaces__srv__SlaveControl_Response__Sequence;
  static constexpr auto create = brenquil_interfaces__srv__SlaveControl_Response__create;
  static constexpr auto destroy = brenquil_interfaces__srv__SlaveControl_Response__destroy;
  static constexpr auto copy = brenquil_interfaces__srv__SlaveControl_Response__copy;
  static constexpr auto are_equal = brenquil_interfaces__srv__SlaveControl_Response__are_equal;
  static constexpr auto sequence_create =
    brenquil_interfaces__srv__SlaveControl_Response__Sequence__create;
  static constexpr auto sequence_destroy =
    brenquil_interfaces__srv__SlaveControl_Response__Sequence__destroy;
  static constexpr auto sequence_copy =
    brenquil_interfaces__srv__SlaveControl_Response__Sequence__copy;
  static constexpr auto sequence_are_equal =
    brenquil_interfaces__srv__SlaveControl_Response__Sequence__are_equal;

  static void expect_filled(const Response & response)
  {
    EXPECT(response.success.size == element_count(0));
    for (std::size_t i = 0; i < response.success.size; ++i) {
      EXPECT(response.success.data[i] == bool_value(0, i));
    }
    // Comparing with a `std::string` compares characters, not addresses. The filler took the name
    // from the descriptor and this side spells it out, so a wrong `name_` fails here too.
    EXPECT(response.message.data == text_value("message"));
  }
  // Needs a non-empty sequence; `fill()` gave it three elements.
  static void change(Response & response) { response.success.data[0] = !response.success.data[0]; }
};

template<typename Record>
void round_trip(const Members & members)
{
  using L = Library<Record>;
  // Must come first: a descriptor of another size would make the typed view below read outside the
  // storage or misplace the members.
  EXPECT(members.size_of_ == sizeof(Record));
  Message message(members);
  fill(members, message);
  const Record & filled = message.as<Record>();
  L::expect_filled(filled);

  Record * copy = L::create();
  EXPECT(copy != nullptr);
  EXPECT(L::copy(&filled, copy));
  EXPECT(L::are_equal(&filled, copy));
  L::expect_filled(*copy);
  L::change(*copy);
  EXPECT(!L::are_equal(&filled, copy));

  // Three copies of the filled record, then a copy of the whole sequence into an empty one.
  auto * sequence = L::sequence_create(3);
  // Starting from zero elements forces the copy below to grow its destination.
  auto * sequence_copy = L::sequence_create(0);
  EXPECT(sequence != nullptr && sequence_copy != nullptr);
  for (std::size_t i = 0; i < sequence->size; ++i) {
    EXPECT(L::copy(&filled, &sequence->data[i]));
  }
  EXPECT(L::sequence_copy(sequence, sequence_copy));
  EXPECT(L::sequence_are_equal(sequence, sequence_copy));
  L::expect_filled(sequence_copy->data[2]);
  // `copy` was changed above, so now just the last of the three elements differs, and the
  // comparison has to reach it to notice.
  EXPECT(L::copy(copy, &sequence_copy->data[2]));
  EXPECT(!L::sequence_are_equal(sequence, sequence_copy));
  L::sequence_destroy(sequence_copy);
  L::sequence_destroy(sequence);
  L::destroy(copy);
}

}  // namespace

int main()
{
  const auto * request_handle =
    rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Request();
  const auto * response_handle =
    rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Response();
  const auto * service_handle =
    rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl();
  for (const void * identifier : {request_handle->typesupport_identifier,
         response_handle->typesupport_identifier, service_handle->typesupport_identifier})
  {
    // Compares addresses, not text: the handles must point at the same identifier variable this
    // program links.
    EXPECT(identifier == rosidl_typesupport_introspection_c__identifier);
  }
  EXPECT(request_handle->func(request_handle, rosidl_typesupport_introspection_c__identifier) ==
    request_handle);
  // A handle asked for a type support it does not implement must answer null rather than itself.
  EXPECT(request_handle->func(request_handle, "another_typesupport") == nullptr);

  const auto * service =
    static_cast<const rosidl_typesupport_introspection_c__ServiceMembers *>(service_handle->data);
  // The service must refer to the very descriptors the message getters hand out, not to equal
  // copies.
  EXPECT(service->request_members_ == request_handle->data);
  EXPECT(service->response_members_ == response_handle->data);

  round_trip<Request>(*service->request_members_);
  round_trip<Response>(*service->response_members_);
  std::printf("generic_fill: request and response filled from their descriptors\n");
  return 0;
}
