// Bytes as hexadecimal text and back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "status.hpp"

namespace brenquil::inspector
{

// Two lowercase digits a byte, no separators.
std::string to_hex(std::span<const uint8_t> bytes);

// Pairs of hex digits in either case; spaces, tabs and newlines between pairs are skipped.
Status parse_hex(std::string_view text, std::vector<uint8_t> & bytes);

}  // namespace brenquil::inspector
