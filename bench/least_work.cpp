/*
 * Gives the shared library's exported C functions their bodies. One macro writes twelve functions
 * for a message kind, each a single forwarding call to the matching static operation of
 * KIND::Hand, so arguments and results pass through unchanged and no check is added on the way. It
 * is expanded once for the request and once for the response, and the signatures have to agree
 * with the declarations in least_work.hpp, which also carry the export attribute.
 */
#include "least_work.hpp"
#include "least_work_accessors.hpp"
#include "kinds.hpp"

// The descriptor defined here points at this library's own accessors, so a call through it lands
// inside the library.
BRENQUIL_BENCH_DEFINE_LEAST_ACCESSORS(brenquil_bench_static_address,
  brenquil_bench_least_request_members)

#define BRENQUIL_BENCH_DEFINE_LEAST_WORK(NAME, KIND) \
  extern "C" bool NAME##__init(KIND::Msg * msg) \
  { \
    return KIND::Hand::init(msg); \
  } \
  extern "C" void NAME##__fini(KIND::Msg * msg) \
  { \
    KIND::Hand::fini(msg); \
  } \
  extern "C" bool NAME##__are_equal(const KIND::Msg * lhs, const KIND::Msg * rhs) \
  { \
    return KIND::Hand::are_equal(lhs, rhs); \
  } \
  extern "C" bool NAME##__copy(const KIND::Msg * input, KIND::Msg * output) \
  { \
    return KIND::Hand::copy(input, output); \
  } \
  extern "C" KIND::Msg * NAME##__create(void) \
  { \
    return KIND::Hand::create(); \
  } \
  extern "C" void NAME##__destroy(KIND::Msg * msg) \
  { \
    KIND::Hand::destroy(msg); \
  } \
  extern "C" bool NAME##__Sequence__init(KIND::Seq * array, size_t size) \
  { \
    return KIND::Hand::sequence_init(array, size); \
  } \
  extern "C" void NAME##__Sequence__fini(KIND::Seq * array) \
  { \
    KIND::Hand::sequence_fini(array); \
  } \
  extern "C" bool NAME##__Sequence__are_equal(const KIND::Seq * lhs, const KIND::Seq * rhs) \
  { \
    return KIND::Hand::sequence_are_equal(lhs, rhs); \
  } \
  extern "C" bool NAME##__Sequence__copy(const KIND::Seq * input, KIND::Seq * output) \
  { \
    return KIND::Hand::sequence_copy(input, output); \
  } \
  extern "C" KIND::Seq * NAME##__Sequence__create(size_t size) \
  { \
    return KIND::Hand::sequence_create(size); \
  } \
  extern "C" void NAME##__Sequence__destroy(KIND::Seq * array) \
  { \
    KIND::Hand::sequence_destroy(array); \
  }

BRENQUIL_BENCH_DEFINE_LEAST_WORK(brenquil_bench_least__SlaveControl_Request, bench::RequestKind)
BRENQUIL_BENCH_DEFINE_LEAST_WORK(brenquil_bench_least__SlaveControl_Response, bench::ResponseKind)
