// Placeholder until the codec lands: every operation fails.
#include "cdr.hpp"
namespace brenquil::cdr
{
void write_encapsulation(std::span<uint8_t, kEncapsulationSize> out) {out[0] = 0; out[1] = 1; out[2] = 0; out[3] = 0;}
bool read_encapsulation(std::span<const uint8_t>, ByteOrder &) {return false;}
bool encoded_size(const MessageMembers &, const void *, size_t, size_t &) {return false;}
bool encode(const MessageMembers &, const void *, size_t, std::span<uint8_t>) {return false;}
const char * describe(DecodeError) {return "unsupported";}
DecodeResult decode(const MessageMembers &, std::span<const uint8_t>, size_t, ByteOrder, void *)
{return {DecodeError::unsupported_type, 0};}
DecodeResult validate(const MessageMembers &, std::span<const uint8_t>, size_t, ByteOrder)
{return {DecodeError::unsupported_type, 0};}
}  // namespace brenquil::cdr
