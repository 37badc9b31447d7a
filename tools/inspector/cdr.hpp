// Plain CDR (XCDR1) of a message, as a ROS 2 middleware puts it on the wire: the 4-byte
// encapsulation header, then the members in declaration order with CDR alignment counted from
// the end of the header. Sequences are a uint32 length and the elements; a string is a uint32
// length that counts its terminating NUL, the bytes, and the NUL.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "message.hpp"

namespace brenquil::inspector
{

// Encodes little-endian (header 00 01 00 00).
Status encode_cdr(const DynamicMessage & message, std::vector<uint8_t> & bytes);

// Decodes little- or big-endian CDR into `message`, an initialised message of the right type.
// Every announced length is checked against the bytes that remain before any storage is
// resized, so a hostile buffer costs no more memory than its own size. After a failure the
// message holds whatever was decoded so far and is still safe to finalise.
Status decode_cdr(std::span<const uint8_t> bytes, DynamicMessage & message);

}  // namespace brenquil::inspector
