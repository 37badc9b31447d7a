/*
 * Builds the shown copy in one pass with no state between bytes, so each input byte gives its own
 * output whatever stands next to it.
 */
#include "escape.hpp"

namespace brenquil::inspector
{

std::string escaped(std::string_view text)
{
  constexpr char digits[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    // A signed char would be negative from 0x80 up and could not index digits after the shift. As
    // an example, 0x1b gives digits 1 and b.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\\': shown += "\\\\"; break;
      case '\n': shown += "\\n"; break;
      case '\r': shown += "\\r"; break;
      case '\t': shown += "\\t"; break;
      default:
        if (byte >= 0x20 && byte < 0x7f) {
          shown.push_back(c);
        } else {
          shown += "\\x";
          shown.push_back(digits[byte >> 4]);
          shown.push_back(digits[byte & 0xf]);
        }
    }
  }
  return shown;
}

}  // namespace brenquil::inspector
