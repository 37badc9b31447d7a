// The other process of the service tests: a SlaveControl server that answers with the test
// responder until SIGTERM or SIGINT, then prints what it has seen.
//
//   dds_peer MIDDLEWARE DOMAIN
//
// It prints "ready" once it is created and, when it ends,
// "answered=N dropped=N refused=N".
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "brenquil_interfaces/dds/service.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "responder.hpp"

namespace
{

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int)
{
  stop_requested = 1;
}

bool respond(
  const brenquil_interfaces__srv__SlaveControl_Request * request,
  brenquil_interfaces__srv__SlaveControl_Response * response, void *)
{
  using namespace brenquil::testing;
  if (request->command == kRefusedCommand) {
    return false;
  }
  if (request->command == kSlowCommand) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (!rosidl_runtime_c__boolean__Sequence__init(&response->success, request->slave_ids.size)) {
    return false;
  }
  for (size_t i = 0; i < request->slave_ids.size; ++i) {
    response->success.data[i] = expected_success(request->slave_ids.data[i]);
  }
  const std::string message = expected_message(*request);
  return rosidl_runtime_c__String__assignn(&response->message, message.data(), message.size());
}

}  // namespace

int main(int argc, char ** argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: dds_peer MIDDLEWARE DOMAIN\n");
    return 2;
  }
  std::signal(SIGTERM, request_stop);
  std::signal(SIGINT, request_stop);

  brenquil_interfaces__dds__options_t options = brenquil_interfaces__dds__get_default_options();
  options.middleware = argv[1];
  options.domain_id = std::atoi(argv[2]);
  brenquil_interfaces__dds__server_t server = brenquil_interfaces__dds__get_zero_initialized_server();
  if (brenquil_interfaces__dds__server_init(&server, &options, respond, nullptr) !=
    BRENQUIL_INTERFACES_DDS_RET_OK)
  {
    std::fprintf(stderr, "dds_peer: %s\n", brenquil_interfaces__dds__get_error_string());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (!stop_requested) {
    if (brenquil_interfaces__dds__server_spin(&server, 50'000'000, nullptr) !=
      BRENQUIL_INTERFACES_DDS_RET_OK)
    {
      std::fprintf(stderr, "dds_peer: %s\n", brenquil_interfaces__dds__get_error_string());
      break;
    }
  }
  brenquil_interfaces__dds__server_statistics_t seen;
  brenquil_interfaces__dds__server_get_statistics(&server, &seen);
  brenquil_interfaces__dds__server_fini(&server);
  std::printf("answered=%llu dropped=%llu refused=%llu\n",
    static_cast<unsigned long long>(seen.answered),
    static_cast<unsigned long long>(seen.dropped_malformed),
    static_cast<unsigned long long>(seen.handler_failures));
  std::fflush(stdout);
  return stop_requested ? 0 : 1;
}
