/*
 * Converts a DynamicMessage to serialized CDR bytes and back, leaving the member-by-member work to
 * the codec and handling what surrounds it: the encapsulation header, the sizing of the buffer and
 * the bytes left at the end. Encoding measures the message first, then writes header and payload
 * into one buffer of exactly that size. Decoding checks the header, hands the codec the rest in
 * the byte order found there, and then judges what was not consumed. The codec reports positions
 * within the payload, so the helpers here translate its failures into messages with offsets into
 * the whole buffer.
 */
#include "cdr.hpp"

#include <string>

#include "codec/cdr.hpp"
#include "rosidl_typesupport_introspection_c/field_types.h"

namespace brenquil::inspector
{

namespace
{

constexpr size_t kHeaderSize = cdr::kEncapsulationSize;

std::string hex_byte(uint8_t byte)
{
  constexpr char digits[] = "0123456789abcdef";
  // High nibble first, so 0x1f gives "1f"; the braces make a string of these two characters.
  return {digits[byte >> 4], digits[byte & 0xf]};
}

bool is_text(const MessageMember & member)
{
  return member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_STRING ||
    member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING;
}

// The codec's failure in the words the tool has always used. Offsets count from the first byte
// of the buffer (the header included), as a user reading the hex counts them.
std::string reason_of(const cdr::DecodeResult & result, std::span<const uint8_t> payload)
{
  // Without a member there is no name, bound or type to report, so the codec's general description
  // has to do.
  if (result.member == nullptr) {
    return cdr::describe(result.error);
  }
  const MessageMember & member = *result.member;
  // kWholeMember marks a failure of the member itself; any other index is appended to the name, as
  // in "points[3]".
  const bool element = result.index != cdr::kWholeMember;
  // Appended, not "[" + index: see parse_value in message.cpp for GCC 12's -Wrestrict.
  std::string name(member.name_);
  if (element) {
    name.append("[").append(std::to_string(result.index)).append("]");
  }
  const std::string offset = std::to_string(kHeaderSize + result.consumed);
  // Steps over the uint32 length: in a 10-byte payload with the length at position 0, 6 bytes
  // remain and the reported offset is 4. The check below keeps the unsigned subtraction from
  // wrapping when the payload ends sooner.
  const size_t after_length = result.consumed + 4;
  const std::string left =
    std::to_string(payload.size() > after_length ? payload.size() - after_length : 0);
  // A string's own length, rather than the count of a sequence of them.
  const bool text_length = is_text(member) && (!member.is_array_ || element);
  const bool wide = member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING;
  // What this number means depends on the error: the offending byte for bad_boolean, a string
  // length or an element count elsewhere.
  const std::string announced = std::to_string(result.announced);

  switch (result.error) {
    case cdr::DecodeError::truncated: {
      const std::string remain =
        std::to_string(payload.size() > result.consumed ? payload.size() - result.consumed : 0);
      return "truncated: " + (result.in_length ? "the length of " + name : name) + " needs " +
        std::to_string(result.needed) + " bytes at offset " + offset + ", " + remain + " remain";
    }
    case cdr::DecodeError::length_beyond_payload:
      if (text_length) {
        return name + " announces " + announced + (wide ? " characters" : " bytes") +
          " at offset " + offset + " but only " + left + " remain";
      }
      return name + " announces " + announced + " elements at offset " + offset + " but only " +
        left + " bytes remain";
    case cdr::DecodeError::unterminated_string:
      return name + ": string of " + announced + " bytes does not end in NUL";
    case cdr::DecodeError::bound_exceeded:
      if (text_length) {
        // A narrow CDR string counts its terminating NUL, so 6 announced bytes are 5 characters; a
        // wide string's count is used as it stands.
        const uint64_t characters = wide ? result.announced : result.announced - 1;
        return name + ": " + std::to_string(characters) + " characters, over the bound of " +
          std::to_string(member.string_upper_bound_);
      }
      return name + " announces " + announced + " elements, over its bound of " +
        std::to_string(member.array_size_);
    case cdr::DecodeError::bad_boolean:
      return name + ": byte " + announced + " at offset " + offset + " is not a boolean (0 or 1)";
    case cdr::DecodeError::no_memory:
      return text_length ? name + ": cannot allocate the string" :
                           name + ": cannot allocate " + announced + " elements";
    case cdr::DecodeError::unsupported_type:
      return name + ": type number " + std::to_string(member.type_id_) +
        " or its descriptor is not handled by the codec";
    case cdr::DecodeError::none:
    case cdr::DecodeError::bad_header:  // read before the members, by read_encapsulation above
      break;
  }
  return name + ": " + cdr::describe(result.error);
}

}  // namespace

// If sizing fails, `bytes` is left untouched; if the later write fails, it has already been
// resized and overwritten.
Status encode_cdr(const DynamicMessage & message, std::vector<uint8_t> & bytes)
{
  size_t size = 0;
  if (!cdr::encoded_size(message.type(), message.data(), 0, size)) {
    return Status::fail("CDR encoding failed: a member is over its bound, too long for CDR's "
                        "uint32 lengths, or of a type the codec does not handle");
  }
  bytes.assign(kHeaderSize + size, 0);
  cdr::write_encapsulation(std::span<uint8_t, kHeaderSize>(bytes.data(), kHeaderSize));
  // The codec gets only the span after the header, since CDR alignment counts from there and not
  // from the start of the buffer.
  if (!cdr::encode(message.type(), message.data(), 0,
        std::span<uint8_t>(bytes).subspan(kHeaderSize))) {
    return Status::fail("CDR encoding failed: the message changed size while it was written");
  }
  return Status::success();
}

Status decode_cdr(std::span<const uint8_t> bytes, DynamicMessage & message)
{
  if (bytes.size() < kHeaderSize) {
    return Status::fail("truncated: " + std::to_string(bytes.size()) +
      " bytes, shorter than the 4-byte encapsulation header");
  }
  // Only plain CDR: 00 00 big-endian, 00 01 little-endian. Parameter lists and XCDR2 differ
  // in layout, so they are refused rather than misread.
  cdr::ByteOrder order = cdr::ByteOrder::little;
  if (!cdr::read_encapsulation(bytes, order)) {
    return Status::fail("encapsulation " + hex_byte(bytes[0]) + " " + hex_byte(bytes[1]) +
      " is not plain CDR (00 00 or 00 01)");
  }
  const std::span<const uint8_t> payload = bytes.subspan(kHeaderSize);
  // Decodes straight into the message's own storage: nothing here restores the earlier contents,
  // whether this fails or the leftover check below does.
  const cdr::DecodeResult result = cdr::decode(message.type(), payload, 0, order, message.data());
  if (!result.ok()) {
    return Status::fail(reason_of(result, payload));
  }
  // A writer may pad the payload to a multiple of four; anything more is not this message.
  const std::span<const uint8_t> rest = payload.subspan(result.consumed);
  // Up to three zero bytes pass: 5 bytes consumed of 8 leave 3, accepted as 00 00 00 but refused
  // as 00 01 00. Four leftover bytes are refused even when all are zero.
  bool padding_only = rest.size() < 4;
  for (size_t i = 0; i < rest.size() && padding_only; ++i) {
    padding_only = rest[i] == 0;
  }
  if (!padding_only) {
    return Status::fail(std::to_string(rest.size()) + " bytes left over after the message");
  }
  return Status::success();
}

}  // namespace brenquil::inspector
