// Introspection: the three getters on the warm path, and a request filled and read through its
// descriptor the way a generic consumer does it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brenquil_interfaces/srv/detail/slave_control__functions.h"
#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"

#include "harness.hpp"
#include "least_work.hpp"

namespace bench
{
namespace
{

using Request = brenquil_interfaces__srv__SlaveControl_Request;
using MessageMembers = rosidl_typesupport_introspection_c__MessageMembers;

// Returns the handle as a plain `const void *`, as do the two functions below, so that
// `register_getter` can take message and service getters through one function pointer type.
const void * request_handle()
{
  return rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Request();
}
const void * response_handle()
{
  return rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Response();
}
const void * service_handle()
{
  return rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl();
}

// Registers three rows under one operation name. Only the lib row uses `getter`; the hand and dso
// rows time the same two functions whatever the operation, so they are a yardstick shared by all
// the getters.
void register_getter(const char * operation, const void * (*getter)())
{
  getter();  // the warm path: the handle is complete from here on
  // `getter` is captured by value because the benchmark body runs after this function has
  // returned.
  add(operation, "lib", 0, [getter](benchmark::State & state) {
    repeat(state, [getter] { benchmark::DoNotOptimize(getter()); });
  });
  add(operation, "hand", 0, [](benchmark::State & state) {
    repeat(state, [] { benchmark::DoNotOptimize(brenquil_bench_local_static_address()); });
  });
  add(operation, "dso", 0, [](benchmark::State & state) {
    repeat(state, [] { benchmark::DoNotOptimize(brenquil_bench_static_address()); });
  });
}

// A generic consumer: slave_ids through its member's resize and assign (or size and fetch)
// functions, command at its member's offset.
void fill_through(const MessageMembers * members, void * message, const uint8_t * values,
  size_t count, uint8_t command)
{
  // The indexes follow the order of the message's fields: 0 is slave_ids and 1 is command.
  // Reordering the fields in the interface would make these accesses hit the wrong member.
  const auto & ids = members->members_[0];
  // `offset_` counts bytes, hence the cast to a char pointer before the addition.
  void * field = static_cast<char *>(message) + ids.offset_;
  if (!ids.resize_function(field, count)) {
    return;
  }
  // One call through a function pointer per element, so a fill of 4096 elements makes 4096 of
  // them; `fill_direct` stores straight into the array instead.
  for (size_t i = 0; i < count; ++i) {
    ids.assign_function(field, i, &values[i]);
  }
  *(static_cast<uint8_t *>(message) + members->members_[1].offset_) = command;
}

// Copies the ids into `values`, which must have room for as many elements as the message holds,
// since nothing here checks it. The command is returned so that the caller has a result to keep
// alive.
uint8_t read_through(const MessageMembers * members, const void * message, uint8_t * values)
{
  const auto & ids = members->members_[0];
  const void * field = static_cast<const char *>(message) + ids.offset_;
  const size_t count = ids.size_function(field);
  for (size_t i = 0; i < count; ++i) {
    ids.fetch_function(field, i, &values[i]);
  }
  return *(static_cast<const uint8_t *>(message) + members->members_[1].offset_);
}

// What code linked against the message library writes instead: the same re-created block, then
// the fields themselves.
void fill_direct(Request * message, const uint8_t * values, size_t count, uint8_t command)
{
  // The old block has to go first: init overwrites the data pointer without freeing it, so without
  // this line every repetition would leak one block.
  rosidl_runtime_c__uint8__Sequence__fini(&message->slave_ids);
  if (!rosidl_runtime_c__uint8__Sequence__init(&message->slave_ids, count)) {
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    message->slave_ids.data[i] = values[i];
  }
  message->command = command;
}

uint8_t read_direct(const Request * message, uint8_t * values)
{
  for (size_t i = 0; i < message->slave_ids.size; ++i) {
    values[i] = message->slave_ids.data[i];
  }
  return message->command;
}

const MessageMembers * library_request_members()
{
  // The handle's `data` is untyped; the cast holds because this getter belongs to the
  // introspection type support, whose data is a MessageMembers table.
  return static_cast<const MessageMembers *>(
    rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Request()
      ->data);
}

// Which table a variant goes through (the library's, a least-work one in the executable or in a
// shared library), or none (direct field access).
enum class Route { Library, Local, Shared, Direct };

// Registers the fill and read rows of one variant at one count. For Route::Direct the table chosen
// below is merely the last branch of the conditional and is not used, as both bodies test for
// Direct before touching `members`.
void register_descriptor(Route route, const char * variant, size_t count)
{
  const MessageMembers * members = route == Route::Library ? library_request_members() :
    route == Route::Local                                  ? &brenquil_bench_local_request_members :
                                                             &brenquil_bench_least_request_members;

  add("request_descriptor_fill", variant, count, [route, members, count](benchmark::State & state) {
    std::vector<uint8_t> values(count);
    for (size_t i = 0; i < count; ++i) {
      // The cast wraps modulo 256: element 36 is 252, and element 37 is 259 - 256 = 3.
      values[i] = static_cast<uint8_t>(i * 7);
    }
    Request message{};
    brenquil_interfaces__srv__SlaveControl_Request__init(&message);
    // The same message is refilled each time, so from the second repetition on a fill also
    // releases the block that the previous one allocated.
    repeat(state, [&] {
      if (route == Route::Direct) {
        fill_direct(&message, values.data(), count, 3);
      } else {
        fill_through(members, &message, values.data(), count, 3);
      }
      // Makes the compiler assume the message's memory is read here, so that it can't discard the
      // stores as dead.
      benchmark::ClobberMemory();
    });
    brenquil_interfaces__srv__SlaveControl_Request__fini(&message);
  });

  add("request_descriptor_read", variant, count, [route, members, count](benchmark::State & state) {
    std::vector<uint8_t> values(count);
    Request message{};
    brenquil_interfaces__srv__SlaveControl_Request__init(&message);
    // Filled directly whatever the route, so the variants read a message built the same way.
    // `values` is the source here and the destination in the loop, and already has the `count`
    // elements that the read functions need.
    fill_direct(&message, values.data(), count, 3);
    repeat(state, [&] {
      const uint8_t command = route == Route::Direct ?
        read_direct(&message, values.data()) :
        read_through(members, &message, values.data());
      benchmark::DoNotOptimize(command);
      benchmark::ClobberMemory();
    });
    brenquil_interfaces__srv__SlaveControl_Request__fini(&message);
  });
}

}  // namespace

// Makes 25 `add` calls: three getters with three variants each, then two counts times four
// variants times fill and read. The rows exist only once this has been called.
void register_introspection()
{
  register_getter("request_getter", request_handle);
  register_getter("response_getter", response_handle);
  register_getter("service_getter", service_handle);
  for (size_t count : {16, 4096}) {
    register_descriptor(Route::Library, "lib", count);
    register_descriptor(Route::Local, "hand", count);
    register_descriptor(Route::Shared, "dso", count);
    register_descriptor(Route::Direct, "floor", count);
  }
}

}  // namespace bench
