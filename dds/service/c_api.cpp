#include "brenquil_interfaces/dds/service.h"

#include <string>

#include "service/error.hpp"

namespace brenquil::dds
{

namespace
{

thread_local std::string last_error;

}  // namespace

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
  }
  return BRENQUIL_INTERFACES_DDS_RET_ERROR;
}

brenquil_interfaces__dds__ret_t fail(Code code, std::string message)
{
  last_error = std::move(message);
  return to_ret(code);
}

brenquil_interfaces__dds__ret_t report(const Error & error)
{
  return error ? fail(error.code, error.message) : BRENQUIL_INTERFACES_DDS_RET_OK;
}

}  // namespace brenquil::dds

extern "C" const char * brenquil_interfaces__dds__get_error_string(void)
{
  return brenquil::dds::last_error.c_str();
}

extern "C" brenquil_interfaces__dds__options_t brenquil_interfaces__dds__get_default_options(void)
{
  return {BRENQUIL_INTERFACES_DDS_DOMAIN_FROM_ENVIRONMENT, nullptr, nullptr, nullptr,
    BRENQUIL_INTERFACES_DDS_LEASE_DURATION_DEFAULT};
}

// -------------------------------------------------------------------------------------------------
// Server and client

#include <chrono>
#include <new>

#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "service/service.hpp"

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
using brenquil::dds::report;

using Request = brenquil_interfaces__srv__SlaveControl_Request;
using Response = brenquil_interfaces__srv__SlaveControl_Response;

const brenquil::dds::ServiceMembers & slave_control()
{
  const rosidl_service_type_support_t * handle =
    rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl();
  return *static_cast<const brenquil::dds::ServiceMembers *>(handle->data);
}

Error config_from(
  const brenquil_interfaces__dds__options_t * options, brenquil::dds::ServiceConfig & config)
{
  const brenquil_interfaces__dds__options_t chosen =
    options ? *options : brenquil_interfaces__dds__get_default_options();
  if (Error error = brenquil::dds::resolve_config(slave_control(), chosen.domain_id,
      chosen.service_name, chosen.enclave, chosen.middleware, config))
  {
    return error;
  }
  // Fast DDS keeps durations in whole seconds of 32 bits.
  constexpr int64_t kLongestLease = int64_t{INT32_MAX} * 1'000'000'000;
  if (chosen.lease_duration_ns != BRENQUIL_INTERFACES_DDS_LEASE_DURATION_DEFAULT &&
    (chosen.lease_duration_ns < 1'000'000 || chosen.lease_duration_ns > kLongestLease))
  {
    return Error::make(Code::invalid_argument,
             "the lease duration must be from 1 ms to 2^31 - 1 s, or 0 for the middleware's");
  }
  config.endpoint.lease_duration = std::chrono::nanoseconds(chosen.lease_duration_ns);
  return Error::none();
}

std::chrono::nanoseconds duration_of(int64_t timeout_ns)
{
  return std::chrono::nanoseconds(timeout_ns < 0 ? 0 : timeout_ns);
}

}  // namespace

extern "C" brenquil_interfaces__dds__server_t brenquil_interfaces__dds__get_zero_initialized_server(
  void)
{
  return {nullptr};
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__server_init(
  brenquil_interfaces__dds__server_t * server,
  const brenquil_interfaces__dds__options_t * options,
  brenquil_interfaces__dds__handler_t handler,
  void * context)
{
  if (server == nullptr || handler == nullptr) {
    return fail(Code::invalid_argument, "server_init needs a server handle and a handler");
  }
  if (server->impl != nullptr) {
    return fail(Code::invalid_argument, "the server is already initialised");
  }
  brenquil::dds::ServiceConfig config;
  if (Error error = config_from(options, config)) {
    return report(error);
  }
  auto impl = std::unique_ptr<brenquil_interfaces__dds__server_impl_t>(
    new (std::nothrow) brenquil_interfaces__dds__server_impl_t);
  if (!impl) {
    return fail(Code::bad_alloc, "out of memory creating the server");
  }
  Error error;
  impl->server = brenquil::dds::Server::create(config,
      [handler, context](const void * request, void * response) {
        return handler(static_cast<const Request *>(request), static_cast<Response *>(response),
        context);
      }, error);
  if (!impl->server) {
    return report(error);
  }
  server->impl = impl.release();
  return BRENQUIL_INTERFACES_DDS_RET_OK;
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__server_spin(
  brenquil_interfaces__dds__server_t * server, int64_t timeout_ns, size_t * answered)
{
  size_t count = 0;
  if (answered != nullptr) {
    *answered = 0;
  }
  if (server == nullptr || server->impl == nullptr) {
    return fail(Code::invalid_argument, "server_spin needs an initialised server");
  }
  const Error error = server->impl->server->spin(duration_of(timeout_ns), count);
  if (answered != nullptr) {
    *answered = count;
  }
  return report(error);
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__server_get_statistics(
  const brenquil_interfaces__dds__server_t * server,
  brenquil_interfaces__dds__server_statistics_t * statistics)
{
  if (server == nullptr || server->impl == nullptr || statistics == nullptr) {
    return fail(Code::invalid_argument, "server_get_statistics needs an initialised server");
  }
  const brenquil::dds::Server::Statistics seen = server->impl->server->statistics();
  *statistics = {seen.answered, seen.dropped_malformed, seen.handler_failures,
    seen.refused_backlog, seen.lost, seen.rejected, seen.replies_without_reader};
  return BRENQUIL_INTERFACES_DDS_RET_OK;
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__server_fini(
  brenquil_interfaces__dds__server_t * server)
{
  if (server == nullptr) {
    return fail(Code::invalid_argument, "server_fini needs a server handle");
  }
  delete server->impl;
  server->impl = nullptr;
  return BRENQUIL_INTERFACES_DDS_RET_OK;
}

extern "C" brenquil_interfaces__dds__client_t brenquil_interfaces__dds__get_zero_initialized_client(
  void)
{
  return {nullptr};
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__client_init(
  brenquil_interfaces__dds__client_t * client,
  const brenquil_interfaces__dds__options_t * options)
{
  if (client == nullptr) {
    return fail(Code::invalid_argument, "client_init needs a client handle");
  }
  if (client->impl != nullptr) {
    return fail(Code::invalid_argument, "the client is already initialised");
  }
  brenquil::dds::ServiceConfig config;
  if (Error error = config_from(options, config)) {
    return report(error);
  }
  auto impl = std::unique_ptr<brenquil_interfaces__dds__client_impl_t>(
    new (std::nothrow) brenquil_interfaces__dds__client_impl_t);
  if (!impl) {
    return fail(Code::bad_alloc, "out of memory creating the client");
  }
  Error error;
  impl->client = brenquil::dds::Client::create(config, error);
  if (!impl->client) {
    return report(error);
  }
  client->impl = impl.release();
  return BRENQUIL_INTERFACES_DDS_RET_OK;
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__client_wait_for_server(
  brenquil_interfaces__dds__client_t * client, int64_t timeout_ns)
{
  if (client == nullptr || client->impl == nullptr) {
    return fail(Code::invalid_argument, "client_wait_for_server needs an initialised client");
  }
  return report(client->impl->client->wait_for_server(duration_of(timeout_ns)));
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__client_call(
  brenquil_interfaces__dds__client_t * client,
  const brenquil_interfaces__srv__SlaveControl_Request * request,
  brenquil_interfaces__srv__SlaveControl_Response * response,
  int64_t timeout_ns)
{
  if (client == nullptr || client->impl == nullptr || request == nullptr || response == nullptr) {
    return fail(Code::invalid_argument,
             "client_call needs an initialised client, a request and a response");
  }
  return report(client->impl->client->call(request, response, duration_of(timeout_ns)));
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__client_fini(
  brenquil_interfaces__dds__client_t * client)
{
  if (client == nullptr) {
    return fail(Code::invalid_argument, "client_fini needs a client handle");
  }
  delete client->impl;
  client->impl = nullptr;
  return BRENQUIL_INTERFACES_DDS_RET_OK;
}
