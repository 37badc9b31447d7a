/* Lifecycle functions of the SlaveControl records. Memory comes from the rcutils default
 * allocator. */
#ifndef BRENQUIL_INTERFACES__SRV__DETAIL__SLAVE_CONTROL__FUNCTIONS_H_
#define BRENQUIL_INTERFACES__SRV__DETAIL__SLAVE_CONTROL__FUNCTIONS_H_

#include <stdbool.h>
#include <stddef.h>

#include "brenquil_interfaces/msg/rosidl_generator_c__visibility_control.h"
#include "brenquil_interfaces/srv/detail/slave_control__struct.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* ---- SlaveControl_Request ---- */

/** Initialise `msg` (caller storage): empty slave_ids; command is left as it is. False if `msg` is
 * NULL or allocation fails. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces bool
brenquil_interfaces__srv__SlaveControl_Request__init(
  brenquil_interfaces__srv__SlaveControl_Request * msg);

/** Release the field storage of `msg`, not `msg` itself. NULL is ignored. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces void
brenquil_interfaces__srv__SlaveControl_Request__fini(
  brenquil_interfaces__srv__SlaveControl_Request * msg);

/** True when both records are non-NULL and all fields are equal. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces bool
brenquil_interfaces__srv__SlaveControl_Request__are_equal(
  const brenquil_interfaces__srv__SlaveControl_Request * lhs,
  const brenquil_interfaces__srv__SlaveControl_Request * rhs);

/** Deep copy `input` into the initialised `output`. On false, fields before the failing one are
 * already copied. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces bool
brenquil_interfaces__srv__SlaveControl_Request__copy(
  const brenquil_interfaces__srv__SlaveControl_Request * input,
  brenquil_interfaces__srv__SlaveControl_Request * output);

/** New zero-filled, initialised record on the heap; NULL on failure. Release with __destroy. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces brenquil_interfaces__srv__SlaveControl_Request *
brenquil_interfaces__srv__SlaveControl_Request__create(void);

/** Finalise and free a record from __create. NULL is accepted. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces void
brenquil_interfaces__srv__SlaveControl_Request__destroy(
  brenquil_interfaces__srv__SlaveControl_Request * msg);

/* ---- SlaveControl_Request__Sequence ---- */

/** Make `array` hold `size` initialised, zero-based requests. On false `array` is untouched. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces bool
brenquil_interfaces__srv__SlaveControl_Request__Sequence__init(
  brenquil_interfaces__srv__SlaveControl_Request__Sequence * array, size_t size);

/** Finalise every element up to capacity and free the block; leaves NULL, 0, 0. Aborts on a broken
 * record. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces void
brenquil_interfaces__srv__SlaveControl_Request__Sequence__fini(
  brenquil_interfaces__srv__SlaveControl_Request__Sequence * array);

/** New sequence record on the heap with `size` initialised elements; NULL on failure. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces
  brenquil_interfaces__srv__SlaveControl_Request__Sequence *
  brenquil_interfaces__srv__SlaveControl_Request__Sequence__create(size_t size);

/** Finalise and free a record from __Sequence__create. NULL is accepted. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces void
brenquil_interfaces__srv__SlaveControl_Request__Sequence__destroy(
  brenquil_interfaces__srv__SlaveControl_Request__Sequence * array);

/** True when both are non-NULL, of equal size and elementwise equal below size. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces bool
brenquil_interfaces__srv__SlaveControl_Request__Sequence__are_equal(
  const brenquil_interfaces__srv__SlaveControl_Request__Sequence * lhs,
  const brenquil_interfaces__srv__SlaveControl_Request__Sequence * rhs);

/** Copy `input` into the initialised `output`, growing it to exactly input->size when short. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces bool
brenquil_interfaces__srv__SlaveControl_Request__Sequence__copy(
  const brenquil_interfaces__srv__SlaveControl_Request__Sequence * input,
  brenquil_interfaces__srv__SlaveControl_Request__Sequence * output);

/* ---- SlaveControl_Response ---- */

/** Initialise `msg` (caller storage): empty success and empty message. False if `msg` is NULL or
 * allocation fails. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces bool
brenquil_interfaces__srv__SlaveControl_Response__init(
  brenquil_interfaces__srv__SlaveControl_Response * msg);

/** Release the field storage of `msg`, not `msg` itself. NULL is ignored. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces void
brenquil_interfaces__srv__SlaveControl_Response__fini(
  brenquil_interfaces__srv__SlaveControl_Response * msg);

/** True when both records are non-NULL and all fields are equal. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces bool
brenquil_interfaces__srv__SlaveControl_Response__are_equal(
  const brenquil_interfaces__srv__SlaveControl_Response * lhs,
  const brenquil_interfaces__srv__SlaveControl_Response * rhs);

/** Deep copy `input` into the initialised `output`. On false, fields before the failing one are
 * already copied. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces bool
brenquil_interfaces__srv__SlaveControl_Response__copy(
  const brenquil_interfaces__srv__SlaveControl_Response * input,
  brenquil_interfaces__srv__SlaveControl_Response * output);

/** New zero-filled, initialised record on the heap; NULL on failure. Release with __destroy. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces brenquil_interfaces__srv__SlaveControl_Response *
brenquil_interfaces__srv__SlaveControl_Response__create(void);

/** Finalise and free a record from __create. NULL is accepted. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces void
brenquil_interfaces__srv__SlaveControl_Response__destroy(
  brenquil_interfaces__srv__SlaveControl_Response * msg);

/* ---- SlaveControl_Response__Sequence ---- */

/** Make `array` hold `size` initialised responses. On false `array` is untouched. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces bool
brenquil_interfaces__srv__SlaveControl_Response__Sequence__init(
  brenquil_interfaces__srv__SlaveControl_Response__Sequence * array, size_t size);

/** Finalise every element up to capacity and free the block; leaves NULL, 0, 0. Aborts on a broken
 * record. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces void
brenquil_interfaces__srv__SlaveControl_Response__Sequence__fini(
  brenquil_interfaces__srv__SlaveControl_Response__Sequence * array);

/** New sequence record on the heap with `size` initialised elements; NULL on failure. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces
  brenquil_interfaces__srv__SlaveControl_Response__Sequence *
  brenquil_interfaces__srv__SlaveControl_Response__Sequence__create(size_t size);

/** Finalise and free a record from __Sequence__create. NULL is accepted. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces void
brenquil_interfaces__srv__SlaveControl_Response__Sequence__destroy(
  brenquil_interfaces__srv__SlaveControl_Response__Sequence * array);

/** True when both are non-NULL, of equal size and elementwise equal below size. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces bool
brenquil_interfaces__srv__SlaveControl_Response__Sequence__are_equal(
  const brenquil_interfaces__srv__SlaveControl_Response__Sequence * lhs,
  const brenquil_interfaces__srv__SlaveControl_Response__Sequence * rhs);

/** Copy `input` into the initialised `output`, growing it to exactly input->size when short. */
ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces bool
brenquil_interfaces__srv__SlaveControl_Response__Sequence__copy(
  const brenquil_interfaces__srv__SlaveControl_Response__Sequence * input,
  brenquil_interfaces__srv__SlaveControl_Response__Sequence * output);

#ifdef __cplusplus
}
#endif

#endif /* BRENQUIL_INTERFACES__SRV__DETAIL__SLAVE_CONTROL__FUNCTIONS_H_ */
