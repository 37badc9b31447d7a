/*
 * Puts a plain C interface over the C++ Server and Client of the SlaveControl service. A handle
 * starts zeroed, is filled by an init call, used, and emptied by its fini call. Init turns the
 * options into a ServiceConfig, builds the C++ object and only then stores it in the handle, so a
 * failed init leaves the handle zeroed and ready for another try. The later calls test the handle,
 * convert the timeout and forward to the object. The Error that comes back goes through report()
 * and fail(), which leave a code for the caller and a line in the calling thread's buffer.
 */
#include "brenquil_interfaces/dds/service.h"

#include <cstring>

#include "service/error.hpp"

namespace brenquil::dds
{

namespace
{

// As rcutils keeps its error state: a fixed buffer per thread, nothing allocated to report.
constexpr size_t kErrorCapacity = 1024;
// Zeroed when a thread starts, so a thread that has had no failure reads an empty string. Success
// does not clear it: the line means something only right after a call that returned a failure.
thread_local char last_error[kErrorCapacity];

}  // namespace

// There is no default label, so a compiler that warns about unhandled enumerators points here when
// a Code is added. The return after the switch covers a value outside the enumeration.
brenquil_interfaces__dds__ret_t to_ret(Code code)
{
  switch (code) {
    case Code::ok: return BRENQUIL_INTERFACES_DDS_RET_OK;
    case Code::error: return BRENQUIL_INTERFACES_DDS_RET_ERROR;
    case Code::invalid_argument: return BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT;
    case Code::bad_alloc: return BRENQUIL_INTERFACES_DDS_RET_BAD_ALLOC;
    case Code::timeout: return BRENQUIL_INTERFACES_DDS_RET_TIMEOUT;
    case Code::no_server: return BRENQUIL_INTERFACES_DDS_RET_NO_SERVER;
    case Code::server_gone: return BRENQUIL_INTERFACES_DDS_RET_SERVER_GONE;
    case Code::bad_reply: return BRENQUIL_INTERFACES_DDS_RET_BAD_REPLY;
    case Code::unsupported_middleware: return BRENQUIL_INTERFACES_DDS_RET_UNSUPPORTED_MIDDLEWARE;
    case Code::security: return BRENQUIL_INTERFACES_DDS_RET_SECURITY;
    case Code::already_init: return BRENQUIL_INTERFACES_DDS_RET_ALREADY_INIT;
  }
  return BRENQUIL_INTERFACES_DDS_RET_ERROR;
}

brenquil_interfaces__dds__ret_t fail(Code code,
  std::initializer_list<std::string_view> parts) noexcept
{
  size_t length = 0;
  bool cut = false;
  for (std::string_view part : parts) {
    // `length` never passes 1023, which keeps the last byte for the terminator. Once a part has
    // been cut the room is 0, so the parts after it add nothing. With a 20-byte name and a
    // 1100-byte message, the message gets 1003 bytes.
    const size_t room = kErrorCapacity - 1 - length;
    if (part.size() > room) {
      part = part.substr(0, room);
      cut = true;
    }
    std::memcpy(last_error + length, part.data(), part.size());
    length += part.size();
  }
  if (cut) {
    // The cut shown, and never half a UTF-8 character before it.
    length = kErrorCapacity - 4;
    // From 1020 the dots take bytes 1020 to 1022 and the terminator 1023. Continuation bytes are
    // stepped back over first, then the byte that leads them. A character that just fitted goes
    // too: with a two-byte one at 1018 and 1019, the length falls to 1019, then to 1018, and the
    // dots follow there.
    while (length > 0 && (static_cast<unsigned char>(last_error[length - 1]) & 0xC0) == 0x80) {
      --length;
    }
    if (length > 0 && (static_cast<unsigned char>(last_error[length - 1]) & 0x80) != 0) {
      --length;
    }
    std::memcpy(last_error + length, "...", 3);
    length += 3;
  }
  last_error[length] = '\0';
  return to_ret(code);
}

brenquil_interfaces__dds__ret_t report(const Error & error) noexcept
{
  return !error.ok() ? fail(error.code, error.message) : BRENQUIL_INTERFACES_DDS_RET_OK;
}

}  // namespace brenquil::dds

// The pointer is to the calling thread's own buffer: read it on the thread whose call failed, and
// copy it if it must outlast that thread or its next failure.
extern "C" const char * brenquil_interfaces__dds__get_error_string(void)
{
  return brenquil::dds::last_error;
}

extern "C" brenquil_interfaces__dds__options_t brenquil_interfaces__dds__get_default_options(void)
{
  // Filled by position, so the order must follow the struct's fields. resolve_config() turns a
  // null service name into "/slave_control" and announces a null enclave as "/".
  return {BRENQUIL_INTERFACES_DDS_DOMAIN_FROM_ENVIRONMENT, nullptr, nullptr, nullptr,
    BRENQUIL_INTERFACES_DDS_LEASE_DURATION_DEFAULT};
}

// -------------------------------------------------------------------------------------------------
// Server and client

#include <chrono>
#include <new>

#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "service/service.hpp"

// Reached from C only as the handle's `impl` pointer. Init publishes it only once `server` is set,
// so the other calls test `impl` alone and then use `server` without another test.
struct brenquil_interfaces__dds__server_impl_t
{
  std::unique_ptr<brenquil::dds::Server> server;
};

struct brenquil_interfaces__dds__client_impl_t
{
  std::unique_ptr<brenquil::dds::Client> client;
};

namespace
{

using brenquil::dds::Code;
using brenquil::dds::Error;
using brenquil::dds::fail;
using brenquil::dds::guarded;
using brenquil::dds::report;

using Request = brenquil_interfaces__srv__SlaveControl_Request;
using Response = brenquil_interfaces__srv__SlaveControl_Response;

const brenquil::dds::ServiceMembers & slave_control()
{
  // The introspection type support is asked for by its own name because the cast below is
  // unchecked: the `data` of another type support's handle may have a different layout.
  const rosidl_service_type_support_t * handle =
    rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl();
  return *static_cast<const brenquil::dds::ServiceMembers *>(handle->data);
}

// server_fini and client_fini. The handle is cleared first: whatever the teardown meets, it is
// never left pointing at it.
template<typename Handle>
brenquil_interfaces__dds__ret_t fini_handle(const char * function, const char * no_handle,
  Handle * handle) noexcept
{
  return guarded(function, [&] {
    if (handle == nullptr) {
      return fail(Code::invalid_argument, no_handle);
    }
    // Deleting null does nothing, so a handle that was never initialised, or is finished a second
    // time, gives OK.
    auto * impl = handle->impl;
    handle->impl = nullptr;
    delete impl;
    return BRENQUIL_INTERFACES_DDS_RET_OK;
  });
}

Error config_from(const brenquil_interfaces__dds__options_t * options,
  brenquil::dds::ServiceConfig & config)
{
  const brenquil_interfaces__dds__options_t chosen =
    options ? *options : brenquil_interfaces__dds__get_default_options();
  // This reads the environment and, with security on, also checks the enclave, so a bad lease
  // duration is reported only once all of that has passed.
  if (Error error = brenquil::dds::resolve_config(slave_control(), chosen.domain_id,
        chosen.service_name, chosen.enclave, chosen.middleware, config);
      !error.ok())
  {
    return error;
  }
  // Fast DDS keeps durations in whole seconds of 32 bits.
  constexpr int64_t kLongestLease = int64_t{INT32_MAX} * 1'000'000'000;
  // The default is let through before the range is tested, as it lies below the range. 999'999 ns
  // is refused and 1'000'000 ns accepted. The upper bound, about 2.1e18 ns, fits in 64 bits.
  if (chosen.lease_duration_ns != BRENQUIL_INTERFACES_DDS_LEASE_DURATION_DEFAULT &&
    (chosen.lease_duration_ns < 1'000'000 || chosen.lease_duration_ns > kLongestLease))
  {
    return Error::make(Code::invalid_argument,
      "the lease duration must be from 1 ms to 2^31 - 1 s, or 0 for the middleware's");
  }
  config.endpoint.lease_duration = std::chrono::nanoseconds(chosen.lease_duration_ns);
  return Error::none();
}

// A negative timeout waits without limit, as rcl's do.
std::chrono::nanoseconds duration_of(int64_t timeout_ns)
{
  return timeout_ns < 0 ? brenquil::dds::kNoTimeLimit : std::chrono::nanoseconds(timeout_ns);
}

}  // namespace

extern "C" brenquil_interfaces__dds__server_t brenquil_interfaces__dds__get_zero_initialized_server(
  void)
{
  return {nullptr};
}

namespace
{

// server_init and server_init_listener, which differ in where the handler runs.
brenquil_interfaces__dds__ret_t init_server(const char * function, brenquil::dds::Server::Mode mode,
  brenquil_interfaces__dds__server_t * server, const brenquil_interfaces__dds__options_t * options,
  brenquil_interfaces__dds__handler_t handler, void * context)
{
  return guarded(function, [&] {
    if (server == nullptr || handler == nullptr) {
      return fail(Code::invalid_argument, {function, " needs a server handle and a handler"});
    }
    // Going on would overwrite the only pointer to the running server, which could then never be
    // stopped.
    if (server->impl != nullptr) {
      return fail(Code::already_init, {function, ": the server is already initialised"});
    }
    brenquil::dds::ServiceConfig config;
    if (Error error = config_from(options, config); !error.ok()) {
      return report(error);
    }
    auto impl = std::make_unique<brenquil_interfaces__dds__server_impl_t>();
    Error error;
    // In listener mode requests may be answered before create() returns, so `context` must be
    // ready before init is called, and a handler that runs this early still finds `server->impl`
    // null.
    impl->server = brenquil::dds::Server::create(
      config,
      [handler, context](const void * request, void * response) {
        // The casts hold because the records are built from slave_control()'s request and response
        // types. Only the pointer `context` is captured, so what it points to must live until
        // server_fini. When the handler returns false no reply is sent, and the failure is
        // counted.
        return handler(static_cast<const Request *>(request), static_cast<Response *>(response),
          context);
      },
      mode, error);
    if (!impl->server) {
      return report(error);
    }
    server->impl = impl.release();
    return BRENQUIL_INTERFACES_DDS_RET_OK;
  });
}

}  // namespace

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__server_init(
  brenquil_interfaces__dds__server_t * server, const brenquil_interfaces__dds__options_t * options,
  brenquil_interfaces__dds__handler_t handler, void * context)
{
  return init_server("server_init", brenquil::dds::Server::Mode::spin, server, options, handler,
    context);
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__server_init_listener(
  brenquil_interfaces__dds__server_t * server, const brenquil_interfaces__dds__options_t * options,
  brenquil_interfaces__dds__handler_t handler, void * context)
{
  return init_server("server_init_listener", brenquil::dds::Server::Mode::listener, server, options,
    handler, context);
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__server_spin(
  brenquil_interfaces__dds__server_t * server, int64_t timeout_ns, size_t * answered)
{
  // Kept outside the guarded body so that there is a counter even when `answered` is null, and so
  // that its value survives a failure: if three replies go out and writing the fourth fails, the
  // caller gets the error and 3.
  size_t count = 0;
  if (answered != nullptr) {
    *answered = 0;
  }
  const brenquil_interfaces__dds__ret_t ret = guarded("server_spin", [&] {
    if (server == nullptr || server->impl == nullptr) {
      return fail(Code::invalid_argument, "server_spin needs an initialised server");
    }
    // Server::spin() refuses a listener server, and also a second thread while one is already
    // spinning, both with INVALID_ARGUMENT.
    return report(server->impl->server->spin(duration_of(timeout_ns), count));
  });
  // Replies sent before a failure were sent all the same.
  if (answered != nullptr) {
    *answered = count;
  }
  return ret;
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__server_get_statistics(
  const brenquil_interfaces__dds__server_t * server,
  brenquil_interfaces__dds__server_statistics_t * statistics)
{
  return guarded("server_get_statistics", [&] {
    if (server == nullptr || server->impl == nullptr || statistics == nullptr) {
      return fail(Code::invalid_argument, "server_get_statistics needs an initialised server");
    }
    // A listener's handler may ask for these: statistics() notices that its thread already holds
    // the server's lock and does not take it again. The values below are assigned by position, so
    // both structs must keep the same order.
    const brenquil::dds::Server::Statistics seen = server->impl->server->statistics();
    *statistics = {seen.answered, seen.dropped_malformed, seen.handler_failures,
      seen.refused_backlog, seen.lost, seen.rejected, seen.replies_without_reader};
    return BRENQUIL_INTERFACES_DDS_RET_OK;
  });
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__server_fini(
  brenquil_interfaces__dds__server_t * server)
{
  // For a listener server this waits for a callback in progress. Its handler must therefore not
  // call it, as the handler runs under the lock the teardown takes.
  return fini_handle("server_fini", "server_fini needs a server handle", server);
}

extern "C" brenquil_interfaces__dds__client_t brenquil_interfaces__dds__get_zero_initialized_client(
  void)
{
  return {nullptr};
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__client_init(
  brenquil_interfaces__dds__client_t * client, const brenquil_interfaces__dds__options_t * options)
{
  return guarded("client_init", [&] {
    if (client == nullptr) {
      return fail(Code::invalid_argument, "client_init needs a client handle");
    }
    if (client->impl != nullptr) {
      return fail(Code::already_init, "client_init: the client is already initialised");
    }
    brenquil::dds::ServiceConfig config;
    if (Error error = config_from(options, config); !error.ok()) {
      return report(error);
    }
    auto impl = std::make_unique<brenquil_interfaces__dds__client_impl_t>();
    Error error;
    impl->client = brenquil::dds::Client::create(config, error);
    if (!impl->client) {
      return report(error);
    }
    client->impl = impl.release();
    return BRENQUIL_INTERFACES_DDS_RET_OK;
  });
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__client_wait_for_server(
  brenquil_interfaces__dds__client_t * client, int64_t timeout_ns)
{
  return guarded("client_wait_for_server", [&] {
    if (client == nullptr || client->impl == nullptr) {
      return fail(Code::invalid_argument, "client_wait_for_server needs an initialised client");
    }
    // A timeout of 0 is allowed here, unlike in client_call: it looks once for a server and
    // returns TIMEOUT if there is none.
    return report(client->impl->client->wait_for_server(duration_of(timeout_ns)));
  });
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__client_call(
  brenquil_interfaces__dds__client_t * client,
  const brenquil_interfaces__srv__SlaveControl_Request * request,
  brenquil_interfaces__srv__SlaveControl_Response * response, int64_t timeout_ns)
{
  return guarded("client_call", [&] {
    if (client == nullptr || client->impl == nullptr || request == nullptr || response == nullptr) {
      return fail(Code::invalid_argument,
        "client_call needs an initialised client, a request and a response");
    }
    // A call that may not wait for its reply could only report it lost after the server acted
    // on it: it is refused before anything is sent.
    if (timeout_ns == 0) {
      return fail(Code::invalid_argument,
        "client_call: a timeout of 0 leaves no time for the reply, so nothing was sent "
        "(a negative timeout waits without limit)");
    }
    // `response` must be an initialised record, because a reply is delivered by swapping bytes
    // with a record of the client's: the old contents are later finalised or reused there. It is
    // left as it was when the call fails.
    return report(client->impl->client->call(request, response, duration_of(timeout_ns)));
  });
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__client_fini(
  brenquil_interfaces__dds__client_t * client)
{
  // Calls on this client must have returned first: the teardown waits for the middleware's
  // callback, not for a thread inside client_call.
  return fini_handle("client_fini", "client_fini needs a client handle", client);
}
