/* Builds a request and a response, copies and compares them, and says what it did. */
#include <stdio.h>

#include "brenquil_interfaces/srv/slave_control.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"

/* Returns 1 so that main can report a failed step and end with that status in one statement. */
static int fail(const char * what)
{
  fprintf(stderr, "example: %s failed\n", what);
  return 1;
}

/* Ends with 1 at the first step that fails. The results of the comparisons are only printed and do
   not change the exit status. */
int main(void)
{
  brenquil_interfaces__srv__SlaveControl_Request * request =
    brenquil_interfaces__srv__SlaveControl_Request__create();
  brenquil_interfaces__srv__SlaveControl_Request * request_copy =
    brenquil_interfaces__srv__SlaveControl_Request__create();
  brenquil_interfaces__srv__SlaveControl_Response * response =
    brenquil_interfaces__srv__SlaveControl_Response__create();
  brenquil_interfaces__srv__SlaveControl_Response * response_copy =
    brenquil_interfaces__srv__SlaveControl_Response__create();
  if (!request || !request_copy || !response || !response_copy) {
    return fail("create");
  }

  const uint8_t ids[] = {1, 2, 3};
  /* Gives the sequence its three elements; data[0] to data[2] may be written only after this
     succeeds. */
  if (!rosidl_runtime_c__uint8__Sequence__init(&request->slave_ids, 3)) {
    return fail("slave_ids init");
  }
  for (size_t i = 0; i < 3; ++i) {
    request->slave_ids.data[i] = ids[i];
  }
  request->command = 7;
  /* The values here are fixed text, not read from the message, so they must be changed together
     with `ids` and `command`. */
  printf("request:  slave_ids [1, 2, 3], command 7\n");

  if (!brenquil_interfaces__srv__SlaveControl_Request__copy(request, request_copy)) {
    return fail("request copy");
  }
  printf("copied request; equal to the original: %s\n",
    brenquil_interfaces__srv__SlaveControl_Request__are_equal(request, request_copy) ? "yes" :
                                                                                       "no");
  /* Only the copy changes: the original still holds 7 against 8 here, so the next comparison finds
     the two unequal although their slave_ids match. */
  request_copy->command = 8;
  printf("after setting command 8 on the copy, equal: %s\n",
    brenquil_interfaces__srv__SlaveControl_Request__are_equal(request, request_copy) ? "yes" :
                                                                                       "no");

  /* The || stops at the first failure, so the message is assigned only once the two success
     elements exist. */
  if (!rosidl_runtime_c__boolean__Sequence__init(&response->success, 2) ||
    !rosidl_runtime_c__String__assign(&response->message, "ok"))
  {
    return fail("response fill");
  }
  /* Two results, one of each value, although the request names three slaves: the messages are
     filled independently and nothing here matches one against the other. */
  response->success.data[0] = true;
  response->success.data[1] = false;
  printf("response: success [true, false], message \"%s\"\n", response->message.data);
  if (!brenquil_interfaces__srv__SlaveControl_Response__copy(response, response_copy)) {
    return fail("response copy");
  }
  printf("copied response; equal to the original: %s\n",
    brenquil_interfaces__srv__SlaveControl_Response__are_equal(response, response_copy) ? "yes" :
                                                                                          "no");

  /* Each message came from its own create call and needs its own destroy, the copies included;
     none of the four pointers may be used afterwards. */
  brenquil_interfaces__srv__SlaveControl_Request__destroy(request);
  brenquil_interfaces__srv__SlaveControl_Request__destroy(request_copy);
  brenquil_interfaces__srv__SlaveControl_Response__destroy(response);
  brenquil_interfaces__srv__SlaveControl_Response__destroy(response_copy);
  printf("destroyed all four messages\n");
  return 0;
}
