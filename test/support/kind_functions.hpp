// The lifecycle functions of one message type and of its sequence, under short names, for the
// traits records through which tests, benchmarks and fuzz targets treat requests and responses
// alike. TYPE is the prefix the functions share,
// e.g. brenquil_interfaces__srv__SlaveControl_Request.
#pragma once

#define BRENQUIL_MESSAGE_AND_SEQUENCE_FUNCTIONS(TYPE) \
  static constexpr auto init = TYPE##__init; \
  static constexpr auto fini = TYPE##__fini; \
  static constexpr auto are_equal = TYPE##__are_equal; \
  static constexpr auto copy = TYPE##__copy; \
  static constexpr auto create = TYPE##__create; \
  static constexpr auto destroy = TYPE##__destroy; \
  static constexpr auto sequence_init = TYPE##__Sequence__init; \
  static constexpr auto sequence_fini = TYPE##__Sequence__fini; \
  static constexpr auto sequence_are_equal = TYPE##__Sequence__are_equal; \
  static constexpr auto sequence_copy = TYPE##__Sequence__copy; \
  static constexpr auto sequence_create = TYPE##__Sequence__create; \
  static constexpr auto sequence_destroy = TYPE##__Sequence__destroy;
