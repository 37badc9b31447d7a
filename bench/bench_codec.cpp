// The CDR codec on large SlaveControl samples, next to a memcpy of the same payload (the floor;
// the codec's goal is at most 1.5 times it): encode into a buffer of the encoded size, decode
// into a record that is reused (as a transport's taken sample is) and into a fresh one, which
// pays for the sequence's allocation too. Rows are "codec_<kind>_<operation>/{lib,floor}/<count>",
// count being the elements of slave_ids or success.
//
// The benchmarks register themselves when the program starts, before main runs.
#include <cstring>
#include <string>
#include <vector>

#include "brenquil_interfaces/srv/detail/slave_control__functions.h"
#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "codec/cdr.hpp"
#include "harness.hpp"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"

namespace bench
{
namespace
{

namespace cdr = brenquil::cdr;

using Request = brenquil_interfaces__srv__SlaveControl_Request;
using Response = brenquil_interfaces__srv__SlaveControl_Response;

struct RequestKind
{
  using Msg = Request;
  static constexpr const char * name = "codec_request";
  static constexpr auto init = brenquil_interfaces__srv__SlaveControl_Request__init;
  static constexpr auto fini = brenquil_interfaces__srv__SlaveControl_Request__fini;
  static const cdr::MessageMembers & type()
  {
    return *static_cast<const cdr::MessageMembers *>(
      rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Request()
        ->data);
  }
  static void fill(Msg & msg, size_t count)
  {
    rosidl_runtime_c__uint8__Sequence__init(&msg.slave_ids, count);
    for (size_t i = 0; i < count; ++i) {
      msg.slave_ids.data[i] = static_cast<uint8_t>(i * 7);
    }
    msg.command = 7;
  }
};

struct ResponseKind
{
  using Msg = Response;
  static constexpr const char * name = "codec_response";
  static constexpr auto init = brenquil_interfaces__srv__SlaveControl_Response__init;
  static constexpr auto fini = brenquil_interfaces__srv__SlaveControl_Response__fini;
  static const cdr::MessageMembers & type()
  {
    return *static_cast<const cdr::MessageMembers *>(
      rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Response()
        ->data);
  }
  static void fill(Msg & msg, size_t count)
  {
    rosidl_runtime_c__boolean__Sequence__init(&msg.success, count);
    for (size_t i = 0; i < count; ++i) {
      msg.success.data[i] = i % 3 != 0;
    }
    rosidl_runtime_c__String__assign(&msg.message, "ok");
  }
};

// An initialised message, filled with `count` elements unless count is 0.
template<typename K>
struct Message
{
  typename K::Msg msg{};
  explicit Message(size_t count)
  {
    K::init(&msg);
    if (count != 0) {
      K::fill(msg, count);
    }
  }
  Message(const Message &) = delete;
  Message & operator=(const Message &) = delete;
  ~Message() { K::fini(&msg); }
};

template<typename K>
std::vector<uint8_t> encoded(size_t count)
{
  Message<K> message(count);
  size_t size = 0;
  cdr::encoded_size(K::type(), &message.msg, 0, size);
  std::vector<uint8_t> bytes(size);
  cdr::encode(K::type(), &message.msg, 0, bytes);
  return bytes;
}

// The floor of each operation: the payload's bytes copied once.
void register_floor(const std::string & operation, size_t count)
{
  add(operation, "floor", count, [count](benchmark::State & state) {
    const std::vector<uint8_t> from(count, 1);
    std::vector<uint8_t> to(count);
    repeat(state, [&] {
      std::memcpy(to.data(), from.data(), count);
      benchmark::ClobberMemory();
    });
  });
}

template<typename K>
void register_kind(std::initializer_list<size_t> counts)
{
  const std::string kind = K::name;
  for (size_t count : counts) {
    add(kind + "_encode", "lib", count, [count](benchmark::State & state) {
      Message<K> message(count);
      size_t size = 0;
      cdr::encoded_size(K::type(), &message.msg, 0, size);
      std::vector<uint8_t> bytes(size);
      repeat(state, [&] {
        size_t now = 0;
        const bool written = cdr::encoded_size(K::type(), &message.msg, 0, now) &&
          cdr::encode(K::type(), &message.msg, 0, std::span<uint8_t>(bytes.data(), now));
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
      });
    });
    register_floor(kind + "_encode", count);

    add(kind + "_decode_reused", "lib", count, [count](benchmark::State & state) {
      const std::vector<uint8_t> bytes = encoded<K>(count);
      Message<K> message(0);
      repeat(state, [&] {
        benchmark::DoNotOptimize(
          cdr::decode(K::type(), bytes, 0, cdr::ByteOrder::little, &message.msg).error);
        benchmark::ClobberMemory();
      });
    });
    register_floor(kind + "_decode_reused", count);

    add(kind + "_decode_fresh", "lib", count, [count](benchmark::State & state) {
      const std::vector<uint8_t> bytes = encoded<K>(count);
      repeat(state, [&] {
        Message<K> message(0);
        benchmark::DoNotOptimize(
          cdr::decode(K::type(), bytes, 0, cdr::ByteOrder::little, &message.msg).error);
        benchmark::ClobberMemory();
      });
    });
    register_floor(kind + "_decode_fresh", count);
  }
}

[[maybe_unused]] const bool registered = [] {
  register_kind<RequestKind>({65536, 1048576});
  register_kind<ResponseKind>({65536, 1048576});
  return true;
}();

}  // namespace
}  // namespace bench
