// A Cyclone DDS server endpoint in a process of its own, so that samples reach it over the network
// rather than through Cyclone's local delivery. Usage: cyclone_peer DOMAIN_ID
//
// Prints "ready" once the endpoint exists and "dropped N" whenever the count of dropped requests
// changes; answers each request with one success per slave (odd ids succeed) and the message
// "<command>:<number of slaves>". Ends cleanly on SIGTERM or SIGINT.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "brenquil_interfaces/srv/detail/slave_control__functions.h"
#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "transport/transport.hpp"

namespace
{

volatile std::sig_atomic_t stop = 0;

void on_signal(int)
{
  stop = 1;
}

const brenquil::dds::MessageMembers * members(const rosidl_message_type_support_t * support)
{
  return static_cast<const brenquil::dds::MessageMembers *>(support->data);
}

bool answer(
  const brenquil_interfaces__srv__SlaveControl_Request & request,
  brenquil_interfaces__srv__SlaveControl_Response & response)
{
  rosidl_runtime_c__boolean__Sequence__fini(&response.success);
  if (!rosidl_runtime_c__boolean__Sequence__init(&response.success, request.slave_ids.size)) {
    return false;
  }
  for (size_t i = 0; i < request.slave_ids.size; ++i) {
    response.success.data[i] = (request.slave_ids.data[i] & 1) != 0;
  }
  const std::string message =
    std::to_string(request.command) + ":" + std::to_string(request.slave_ids.size);
  return rosidl_runtime_c__String__assign(&response.message, message.c_str());
}

}  // namespace

int main(int argc, char ** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: cyclone_peer DOMAIN_ID\n");
    return 2;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  brenquil::dds::EndpointConfig config;
  config.domain_id = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  config.service_name = "/slave_control";
  config.request_type = members(
    rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Request());
  config.response_type = members(
    rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Response());
  brenquil::dds::Error error;
  auto server = brenquil::dds::cyclonedds::create_server(config, error);
  if (!server) {
    std::fprintf(stderr, "cyclone_peer: %s\n", error.message.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  brenquil_interfaces__srv__SlaveControl_Request request;
  brenquil_interfaces__srv__SlaveControl_Response response;
  brenquil_interfaces__srv__SlaveControl_Request__init(&request);
  brenquil_interfaces__srv__SlaveControl_Response__init(&response);
  int status = 0;
  uint64_t reported = 0;
  while (!stop) {
    if (server->wait_for_request(std::chrono::milliseconds(20))) {
      brenquil::dds::RequestId id;
      for (brenquil::dds::Taken taken; (taken = server->take_request(id, &request)) !=
        brenquil::dds::Taken::none; )
      {
        // As the server does: the reply waits (boundedly) for the caller's reader.
        for (int i = 0; taken == brenquil::dds::Taken::sample && i < 1000 &&
          !server->reply_reader_matched(id); ++i)
        {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (taken == brenquil::dds::Taken::sample &&
          (!answer(request, response) || server->send_reply(id, &response)))
        {
          status = 1;
        }
      }
    }
    // Refused samples are counted without ever waking the wait, so this looks every round.
    if (const uint64_t dropped = server->dropped_samples(); dropped != reported) {
      reported = dropped;
      std::printf("dropped %llu\n", static_cast<unsigned long long>(dropped));
      std::fflush(stdout);
    }
  }
  brenquil_interfaces__srv__SlaveControl_Request__fini(&request);
  brenquil_interfaces__srv__SlaveControl_Response__fini(&response);
  return status;
}
