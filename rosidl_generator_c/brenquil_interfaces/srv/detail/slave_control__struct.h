/* Records of the SlaveControl service: request, response and their sequences. */
#ifndef BRENQUIL_INTERFACES__SRV__DETAIL__SLAVE_CONTROL__STRUCT_H_
#define BRENQUIL_INTERFACES__SRV__DETAIL__SLAVE_CONTROL__STRUCT_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "rosidl_runtime_c/primitives_sequence.h"
#include "rosidl_runtime_c/string.h"

#ifdef __cplusplus
extern "C"
{
#endif

/** Request of SlaveControl: the slaves addressed and the command sent to them. */
typedef struct brenquil_interfaces__srv__SlaveControl_Request
{
  /** Ids of the slaves the command is for; unbounded. */
  rosidl_runtime_c__uint8__Sequence slave_ids;
  /** The command byte. */
  uint8_t command;
} brenquil_interfaces__srv__SlaveControl_Request;

/** Growable array of requests; every element below capacity is initialised. */
typedef struct brenquil_interfaces__srv__SlaveControl_Request__Sequence
{
  /** First element of the block, or NULL when capacity is 0. */
  brenquil_interfaces__srv__SlaveControl_Request * data;
  /** Number of valid elements. */
  size_t size;
  /** Number of initialised elements in the block. */
  size_t capacity;
} brenquil_interfaces__srv__SlaveControl_Request__Sequence;

/** Response of SlaveControl: one result per slave and a text. */
typedef struct brenquil_interfaces__srv__SlaveControl_Response
{
  /** Outcome per slave; unbounded. */
  rosidl_runtime_c__boolean__Sequence success;
  /** Free text; unbounded. */
  rosidl_runtime_c__String message;
} brenquil_interfaces__srv__SlaveControl_Response;

/** Growable array of responses; every element below capacity is initialised. */
typedef struct brenquil_interfaces__srv__SlaveControl_Response__Sequence
{
  /** First element of the block, or NULL when capacity is 0. */
  brenquil_interfaces__srv__SlaveControl_Response * data;
  /** Number of valid elements. */
  size_t size;
  /** Number of initialised elements in the block. */
  size_t capacity;
} brenquil_interfaces__srv__SlaveControl_Response__Sequence;

#ifdef __cplusplus
}
#endif

#endif /* BRENQUIL_INTERFACES__SRV__DETAIL__SLAVE_CONTROL__STRUCT_H_ */
