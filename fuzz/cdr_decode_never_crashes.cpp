// CDR decoding never crashes or leaks: the first input byte picks the request or the response,
// the rest is decoded into it through the descriptors. A failure carries a reason; bytes that
// decode give a message that encodes and decodes back to itself, byte for byte the second time.

#include <span>
#include <vector>

#include "check.hpp"
#include "inspector/cdr.hpp"
#include "inspector/message.hpp"
#include "inspector/type_support.hpp"
#include "test_allocator.hpp"

namespace
{

using brenquil::inspector::DynamicMessage;
using brenquil::inspector::LoadedService;
using brenquil::inspector::MessageMembers;

const brenquil::inspector::ServiceMembers & service()
{
  static LoadedService * loaded = [] {
    auto * opened = new LoadedService;
    FUZZ_CHECK(opened->open(BRENQUIL_INTROSPECTION_LIBRARY).ok());
    return opened;
  }();
  return loaded->service();
}

void check_decoding(const MessageMembers & type, std::span<const uint8_t> bytes)
{
  DynamicMessage message(type);
  FUZZ_CHECK(message.ok());
  const brenquil::inspector::Status status = decode_cdr(bytes, message);
  if (!status.ok()) {
    FUZZ_CHECK(!status.reason().empty());
    return;
  }
  std::vector<uint8_t> encoded;
  FUZZ_CHECK(encode_cdr(message, encoded).ok());
  DynamicMessage again(type);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(decode_cdr(encoded, again).ok());
  FUZZ_CHECK(first_difference(message, again).empty());
  std::vector<uint8_t> reencoded;
  FUZZ_CHECK(encode_cdr(again, reencoded).ok());
  FUZZ_CHECK(reencoded == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  if (size == 0) {
    return 0;
  }
  const MessageMembers & type =
    data[0] % 2 == 0 ? *service().request_members_ : *service().response_members_;
  const size_t live = test_allocator::live_blocks();
  check_decoding(type, std::span<const uint8_t>(data + 1, size - 1));
  FUZZ_CHECK(test_allocator::live_blocks() == live);
  return 0;
}
