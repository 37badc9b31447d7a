// Plain CDR (XCDR1) of any message an introspection descriptor describes, as ROS 2 middlewares
// put it on the wire: the 4-byte encapsulation header, then the members in declaration order,
// each aligned to its own size (8 at most) counted from the byte after the header. A sequence is
// a uint32 element count and the elements; a string is a uint32 length that counts its
// terminating NUL, then the bytes and the NUL; a fixed array is its elements alone; a nested
// message is its members.
//
// Messages are read from and written to their C records directly, through the descriptors: no
// intermediate copy. `offset` is where the first member starts, counted from the alignment origin
// (the byte after the encapsulation header): 0 for a bare message, 16 after the request header of
// a Cyclone DDS service sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rosidl_typesupport_introspection_c/message_introspection.h"

namespace brenquil::cdr
{

using MessageMember = rosidl_typesupport_introspection_c__MessageMember;
using MessageMembers = rosidl_typesupport_introspection_c__MessageMembers;

inline constexpr size_t kEncapsulationSize = 4;

enum class ByteOrder { little, big };

// Writes the header of plain little-endian CDR: 00 01 00 00.
inline void write_encapsulation(std::span<uint8_t, kEncapsulationSize> out)
{
  out[0] = 0x00;
  out[1] = 0x01;
  out[2] = 0x00;
  out[3] = 0x00;
}

// Reads the header: 00 01 is little-endian, 00 00 big-endian; anything else (or fewer than four
// bytes) is refused. The two option bytes are ignored.
inline bool read_encapsulation(std::span<const uint8_t> bytes, ByteOrder & order)
{
  if (bytes.size() < kEncapsulationSize || bytes[0] != 0x00 || bytes[1] > 0x01) {
    return false;
  }
  order = bytes[1] == 0x01 ? ByteOrder::little : ByteOrder::big;
  return true;
}

// Number of bytes the members of `message` take when the first starts at `offset`; false when the
// message cannot be written (a length beyond what CDR's uint32 counts, an unknown type number).
bool encoded_size(const MessageMembers & type, const void * message, size_t offset, size_t & size);

// Writes the members little-endian into `out`, which holds exactly encoded_size bytes; padding is
// zero. False when the message cannot be written or `out` has another size.
bool encode(const MessageMembers & type, const void * message, size_t offset,
  std::span<uint8_t> out);

enum class DecodeError {
  none,
  truncated,              // the bytes end inside a member
  length_beyond_payload,  // a count or length announces more than the bytes that remain
  unterminated_string,    // a string whose last byte is not NUL (a length of 0 reads as "")
  bound_exceeded,         // a bounded sequence or string longer than its bound
  bad_boolean,            // a boolean byte other than 0 or 1
  unsupported_type,       // a type number or member shape the codec does not know
  no_memory,              // storage for a sequence or string could not be had
  bad_header,             // a sample without a plain CDR encapsulation header and the
                          // middleware's own header after it (check_sample)
};

// One line for each error ("truncated", "length beyond payload", ...).
const char * describe(DecodeError error);

inline constexpr size_t kWholeMember = SIZE_MAX;

struct [[nodiscard]] DecodeResult
{
  DecodeError error = DecodeError::none;
  size_t consumed = 0;  // bytes read, counted from the start of `bytes`

  // Where a failure lies, so that a caller can say it in its own words. `consumed` is then the
  // position of the failing item (after its alignment): of the uint32 count or length for
  // `in_length` failures and for length_beyond_payload, of the element for bad_boolean.
  const MessageMember * member = nullptr;  // the innermost member being read
  size_t index = kWholeMember;             // the element of an array or sequence member, if one
  bool in_length = false;  // the failure is in the count or length of `member` (or element)
  size_t needed = 0;       // truncated: the bytes the item needs at `consumed`
  uint64_t announced = 0;  // the count or length the bytes announce

  bool ok() const { return error == DecodeError::none; }
};

// Reads the members from `bytes` (whose first byte sits at `offset` from the alignment origin)
// into `message`, an initialised record of `type`: sequences are resized (or kept, when they
// already have the announced length) and strings replaced through the descriptors. Every announced
// length is checked against the bytes that remain before anything is resized, so hostile bytes cost
// no more memory than their own size. After a failure the record holds what was decoded so far and
// is still safe to finalise.
DecodeResult decode(const MessageMembers & type, std::span<const uint8_t> bytes, size_t offset,
  ByteOrder order, void * message);

// The checks of decode without a record: ok() when decode of the same bytes would succeed, memory
// permitting. Allocates nothing.
DecodeResult validate(const MessageMembers & type, std::span<const uint8_t> bytes, size_t offset,
  ByteOrder order);

// A whole sample as a middleware sends it: the encapsulation header, then `header` bytes of the
// middleware's own (the request header of a Cyclone DDS service sample; none for Fast DDS, which
// carries a request's identity in RTPS), then the members, aligned from the byte after the
// encapsulation. One set for every middleware, so that each writes and refuses the same bytes.
//
// The four are defined here, inline: they run on every sample either middleware writes or
// receives, and their own work is a few comparisons around one of the walks above. In the caller,
// whose header size is a constant, most of those comparisons fold away; as calls of their own,
// each cost more than the comparisons it makes.

namespace detail
{

// `size` bytes hold the encapsulation and `header` bytes after it (whatever `header` is).
inline bool holds_prefix(size_t size, size_t header)
{
  return size >= kEncapsulationSize && size - kEncapsulationSize >= header;
}

inline DecodeResult refused_header(size_t header)
{
  DecodeResult refused;
  refused.error = DecodeError::bad_header;
  refused.needed = kEncapsulationSize + header;
  return refused;
}

}  // namespace detail

// Bytes of the whole sample; false when its members cannot be written or the sample would be
// longer than the uint32 a DDS sample's length is.
inline bool sample_size(const MessageMembers & type, const void * message, size_t header,
  size_t & size)
{
  size_t members = 0;
  if (message == nullptr || header > UINT32_MAX - kEncapsulationSize) {
    return false;
  }
  const size_t prefix = kEncapsulationSize + header;
  if (!encoded_size(type, message, header, members) || members > UINT32_MAX - prefix) {
    return false;
  }
  size = prefix + members;
  return true;
}

// Writes the encapsulation header and the members into `out`, which holds exactly sample_size
// bytes; the `header` bytes between them are the caller's to fill.
inline bool encode_sample(const MessageMembers & type, const void * message, size_t header,
  std::span<uint8_t> out)
{
  if (!detail::holds_prefix(out.size(), header)) {
    return false;
  }
  write_encapsulation(out.first<kEncapsulationSize>());
  return encode(type, message, header, out.subspan(kEncapsulationSize + header));
}

// What a middleware does with a sample it receives, before anything is decoded or kept: reads
// the encapsulation header (setting `order`), checks that the middleware's header follows it,
// and validates the members. Fails with bad_header when the headers are not there or not plain
// CDR; with a member error when only the members are malformed (`order` is set then, so that the
// caller can still read its own header). Positions count from the start of the whole sample.
// Allocates nothing.
inline DecodeResult check_sample(const MessageMembers & type, std::span<const uint8_t> bytes,
  size_t header, ByteOrder & order)
{
  if (!detail::holds_prefix(bytes.size(), header) || !read_encapsulation(bytes, order)) {
    return detail::refused_header(header);
  }
  const size_t prefix = kEncapsulationSize + header;
  DecodeResult result = validate(type, bytes.subspan(prefix), header, order);
  result.consumed += prefix;
  return result;
}

// Decodes the members of a sample check_sample accepted, in the order it read, into `message`.
// Called only after that check, so that a malformed sample leaves the record as it was.
// Positions count from the start of the whole sample.
inline DecodeResult decode_sample(const MessageMembers & type, std::span<const uint8_t> bytes,
  size_t header, ByteOrder order, void * message)
{
  if (!detail::holds_prefix(bytes.size(), header)) {
    return detail::refused_header(header);
  }
  const size_t prefix = kEncapsulationSize + header;
  DecodeResult result = decode(type, bytes.subspan(prefix), header, order, message);
  result.consumed += prefix;
  return result;
}

}  // namespace brenquil::cdr
