/* A SlaveControl server and a client in one program, over the DDS library: the server answers
 * from a thread of its own, the client calls it once and prints the reply. Every call is
 * checked; a failure prints the library's reason and ends the program with 1.
 *
 * The middleware and the domain come from RMW_IMPLEMENTATION and ROS_DOMAIN_ID, as for a ROS 2
 * node. With CMake: find_package(brenquil_interfaces) and link
 * brenquil_interfaces::brenquil_interfaces__dds and Threads::Threads. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>

#include "brenquil_interfaces/dds/service.h"
#include "brenquil_interfaces/srv/slave_control.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"

static atomic_bool running = true;

static int fail(const char * what)
{
  fprintf(stderr, "example: %s: %s\n", what, brenquil_interfaces__dds__get_error_string());
  return 1;
}

/* Every slave succeeds. Runs on the thread that spins the server; false sends no reply. */
static bool answer(const brenquil_interfaces__srv__SlaveControl_Request * request,
  brenquil_interfaces__srv__SlaveControl_Response * response, void * context)
{
  (void)context;
  if (!rosidl_runtime_c__boolean__Sequence__init(&response->success, request->slave_ids.size)) {
    return false;
  }
  for (size_t i = 0; i < request->slave_ids.size; ++i) {
    response->success.data[i] = true;
  }
  return rosidl_runtime_c__String__assign(&response->message, "ok");
}

static void * spin(void * server)
{
  while (atomic_load(&running)) {
    if (brenquil_interfaces__dds__server_spin(server, 100 * 1000 * 1000, NULL) !=
      BRENQUIL_INTERFACES_DDS_RET_OK)
    {
      fail("server_spin");
      return NULL;
    }
  }
  return NULL;
}

int main(void)
{
  /* Generous: discovery on a loaded or emulated machine can take seconds, and either wait ends
   * as soon as its event comes. */
  const int64_t thirty_seconds = 30000000000LL;
  int status = 1;

  brenquil_interfaces__dds__server_t server =
    brenquil_interfaces__dds__get_zero_initialized_server();
  if (brenquil_interfaces__dds__server_init(&server, NULL, answer, NULL) !=
    BRENQUIL_INTERFACES_DDS_RET_OK)
  {
    return fail("server_init");
  }
  pthread_t spinner;
  if (pthread_create(&spinner, NULL, spin, &server) != 0) {
    fprintf(stderr, "example: cannot start the server's thread\n");
    if (brenquil_interfaces__dds__server_fini(&server) != BRENQUIL_INTERFACES_DDS_RET_OK) {
      fail("server_fini");
    }
    return 1;
  }

  brenquil_interfaces__dds__client_t client =
    brenquil_interfaces__dds__get_zero_initialized_client();
  /* Zeroed first: init leaves the scalars as they are. */
  brenquil_interfaces__srv__SlaveControl_Request request = {0};
  brenquil_interfaces__srv__SlaveControl_Response response = {0};
  const bool have_request = brenquil_interfaces__srv__SlaveControl_Request__init(&request);
  const bool have_response = brenquil_interfaces__srv__SlaveControl_Response__init(&response);
  if (have_request) {
    rosidl_runtime_c__uint8__Sequence__fini(&request.slave_ids);
  }
  if (!have_request || !have_response ||
    !rosidl_runtime_c__uint8__Sequence__init(&request.slave_ids, 3))
  {
    fprintf(stderr, "example: out of memory\n");
  } else if (brenquil_interfaces__dds__client_init(&client, NULL) != BRENQUIL_INTERFACES_DDS_RET_OK)
  {
    fail("client_init");
  } else if (brenquil_interfaces__dds__client_wait_for_server(&client, thirty_seconds) !=
    BRENQUIL_INTERFACES_DDS_RET_OK)
  {
    fail("client_wait_for_server");
  } else {
    for (uint8_t i = 0; i < 3; ++i) {
      request.slave_ids.data[i] = (uint8_t)(i + 1);
    }
    request.command = 7;
    const brenquil_interfaces__dds__ret_t ret =
      brenquil_interfaces__dds__client_call(&client, &request, &response, thirty_seconds);
    if (ret != BRENQUIL_INTERFACES_DDS_RET_OK) {
      fail("client_call");
    } else {
      printf("example: %zu slaves answered, message '%s'\n", response.success.size,
        response.message.data);
      status = 0;
    }
  }

  if (brenquil_interfaces__dds__client_fini(&client) != BRENQUIL_INTERFACES_DDS_RET_OK) {
    status = fail("client_fini");
  }
  atomic_store(&running, false);
  pthread_join(spinner, NULL);
  if (brenquil_interfaces__dds__server_fini(&server) != BRENQUIL_INTERFACES_DDS_RET_OK) {
    status = fail("server_fini");
  }
  if (have_request) {
    brenquil_interfaces__srv__SlaveControl_Request__fini(&request);
  }
  if (have_response) {
    brenquil_interfaces__srv__SlaveControl_Response__fini(&response);
  }
  return status;
}
