/*
 * Converts bytes to hex text and back. parse_hex reads strictly pair by pair: blanks may stand
 * between pairs but not inside one, and the first bad pair ends the parse, leaving in bytes the
 * pairs before it.
 */
#include "hex.hpp"

namespace brenquil::inspector
{

namespace
{

// Gives 0 to 15, or -1 for any other character, which parse_hex tests before it shifts.
int digit_value(char c)
{
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool is_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string to_hex(std::span<const uint8_t> bytes)
{
  constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xf]);
  }
  return text;
}

Status parse_hex(std::string_view text, std::vector<uint8_t> & bytes)
{
  bytes.clear();
  size_t i = 0;
  for (;;) {
    while (i < text.size() && is_space(text[i])) {
      ++i;
    }
    if (i == text.size()) {
      return Status::success();
    }
    // A digit followed by the end or a blank has no partner: "0a b" fails at character 4, counted
    // from 1. This also keeps text[i + 1] in range below.
    if (i + 1 == text.size() || is_space(text[i + 1])) {
      return Status::fail("odd number of hex digits: '" + std::string(1, text[i]) +
        "' at character " + std::to_string(i + 1) + " has no partner");
    }
    const int high = digit_value(text[i]);
    const int low = digit_value(text[i + 1]);
    if (high < 0 || low < 0) {
      const std::string pair(text.substr(i, 2));
      return Status::fail(
        "'" + pair + "' at character " + std::to_string(i + 1) + " is not a hex byte");
    }
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    i += 2;
  }
}

}  // namespace brenquil::inspector
