/* Introspection type support of the SlaveControl service: the three handle getters. */
#ifndef BRENQUIL_INTERFACES__SRV__DETAIL__SLAVE_CONTROL__ROSIDL_TYPESUPPORT_INTROSPECTION_C_H_
#define BRENQUIL_INTERFACES__SRV__DETAIL__SLAVE_CONTROL__ROSIDL_TYPESUPPORT_INTROSPECTION_C_H_

#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_runtime_c/service_type_support_struct.h"

#include "brenquil_interfaces/msg/rosidl_typesupport_introspection_c__visibility_control.h"

#ifdef __cplusplus
extern "C"
{
#endif

/**
 * Handle of the request type: introspection identifier, request message descriptor
 * (rosidl_typesupport_introspection_c__MessageMembers) and the runtime's handle function.
 * Static, the same address on every call; completed on first call, safe from any thread.
 */
ROSIDL_TYPESUPPORT_INTROSPECTION_C_PUBLIC_brenquil_interfaces const rosidl_message_type_support_t *
rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Request(
  void);

/** Handle of the response type; as for the request. */
ROSIDL_TYPESUPPORT_INTROSPECTION_C_PUBLIC_brenquil_interfaces const rosidl_message_type_support_t *
rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Response(
  void);

/**
 * Handle of the service: its data is a rosidl_typesupport_introspection_c__ServiceMembers whose
 * request and response descriptors are filled once this returns, as are both message handles.
 */
ROSIDL_TYPESUPPORT_INTROSPECTION_C_PUBLIC_brenquil_interfaces const rosidl_service_type_support_t *
rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl(
  void);

#ifdef __cplusplus
}
#endif

#endif  // BRENQUIL_INTERFACES__SRV__DETAIL__SLAVE_CONTROL__ROSIDL_TYPESUPPORT_INTROSPECTION_C_H_
