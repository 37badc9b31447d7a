// The CDR codec never crashes, leaks or disagrees with itself. The first input byte picks the
// type (the codec's two fixture types, SlaveControl's request and response), the byte order and
// the offset of the first member; the rest are the bytes. validate and decode reach the same
// verdict at the same position; bytes that decode give a record that encodes, decodes back, and
// encodes to the same bytes again.

#include <span>
#include <vector>

#include "cdr_fixture_types.hpp"
#include "check.hpp"
#include "codec/cdr.hpp"
#include "descriptors.hpp"
#include "test_allocator.hpp"

namespace
{

namespace cdr = brenquil::cdr;
using cdr::testing::Sample;

const cdr::MessageMembers & type_of(uint8_t selector)
{
  switch (selector % 4) {
    case 0: return cdr::testing::kEverything;
    case 1: return cdr::testing::kInner;
    case 2: return *fuzz::service_members().request_members_;
    default: return *fuzz::service_members().response_members_;
  }
}

// A bare message, the Cyclone request header's 16, and odd starts.
constexpr size_t kOffsets[] = {0, 16, 1, 2, 3, 4, 5, 7};

std::vector<uint8_t> encoded(const cdr::MessageMembers & type, const void * message, size_t offset)
{
  size_t size = 0;
  FUZZ_CHECK(cdr::encoded_size(type, message, offset, size));
  std::vector<uint8_t> bytes(size);
  FUZZ_CHECK(cdr::encode(type, message, offset, bytes));
  return bytes;
}

void check(const cdr::MessageMembers & type, std::span<const uint8_t> bytes, size_t offset,
  cdr::ByteOrder order)
{
  Sample sample(type);
  FUZZ_CHECK(sample.ok());
  const cdr::DecodeResult decoded = cdr::decode(type, bytes, offset, order, sample.data());
  const cdr::DecodeResult checked = cdr::validate(type, bytes, offset, order);
  FUZZ_CHECK(decoded.error == checked.error && decoded.consumed == checked.consumed);
  if (!decoded.ok()) {
    FUZZ_CHECK(decoded.member != nullptr && decoded.consumed <= bytes.size() + 16);
    return;
  }
  FUZZ_CHECK(decoded.consumed <= bytes.size());
  const std::vector<uint8_t> first = encoded(type, sample.data(), offset);
  Sample again(type);
  FUZZ_CHECK(again.ok());
  const cdr::DecodeResult redecoded =
    cdr::decode(type, first, offset, cdr::ByteOrder::little, again.data());
  FUZZ_CHECK(redecoded.ok() && redecoded.consumed == first.size());
  FUZZ_CHECK(encoded(type, again.data(), offset) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  if (size == 0) {
    return 0;
  }
  const uint8_t selector = data[0];
  const cdr::ByteOrder order =
    (selector >> 2) % 2 == 0 ? cdr::ByteOrder::little : cdr::ByteOrder::big;
  const size_t offset = kOffsets[(selector >> 3) % std::size(kOffsets)];
  const size_t live = test_allocator::live_blocks();
  check(type_of(selector), std::span<const uint8_t>(data + 1, size - 1), offset, order);
  FUZZ_CHECK(test_allocator::live_blocks() == live);
  return 0;
}
