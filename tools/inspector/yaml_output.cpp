#include "yaml_output.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace brenquil::inspector
{

namespace
{

// The length of the valid UTF-8 sequence at the start of `text` and its code point, or 0 when
// the first byte starts none (overlong forms, surrogates and code points past U+10FFFF are not
// valid UTF-8 either).
size_t utf8_sequence(std::string_view text, char32_t & code_point)
{
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code_point = lead & 0x1f;
    smallest = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code_point = lead & 0x0f;
    smallest = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code_point = lead & 0x07;
    smallest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) {
      return 0;
    }
    code_point = (code_point << 6) | (byte(i) & 0x3f);
  }
  if (code_point < smallest || code_point > 0x10ffff ||
    (code_point >= 0xd800 && code_point <= 0xdfff))
  {
    return 0;
  }
  return length;
}

// Characters a YAML stream may not carry as they are (outside YAML's printable set, or line
// breaks of YAML 1.1 that a reader would fold): these are escaped inside double quotes.
bool needs_escape(char32_t c)
{
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
    c == 0xfeff || c == 0xfffe || c == 0xffff;
}

void append_hex(std::string & out, const char * prefix, uint32_t value, int digits)
{
  constexpr char hex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(hex[(value >> shift) & 0xf]);
  }
}

// Numbered escapes rather than YAML's \N, \L and \P for the line breaks of 1.1: yaml-cpp
// reads \N back as a lone byte 0x85, which is not UTF-8.
void append_escape(std::string & out, char32_t c)
{
  switch (c) {
    case '\0': out += "\\0"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\v': out += "\\v"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case 0x1b: out += "\\e"; return;
    default:
      if (c <= 0xff) {
        append_hex(out, "\\x", c, 2);
      } else {
        append_hex(out, "\\u", c, 4);
      }
  }
}

bool equals_any(std::string_view text, std::initializer_list<std::string_view> words)
{
  for (const std::string_view word : words) {
    if (text == word) {
      return true;
    }
  }
  return false;
}

bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}

// Whether a plain scalar of this text (printable, no escapes needed) could be read as anything
// but this string by a YAML 1.1 or 1.2 reader, or as other than one scalar in a block mapping.
// Ers on the side of quoting: a quoted string always reads back as itself.
bool needs_quotes(std::string_view text)
{
  if (text.empty() || text.front() == ' ' || text.back() == ' ') {
    return true;
  }
  // Null, booleans of both versions (the 1.1 list is case-sensitive in the standard but not in
  // every reader, so every spelling is quoted), the merge and value keys of 1.1.
  std::string lower;
  for (const char c : text.substr(0, 6)) {
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (text.size() <= 5 &&
    equals_any(lower,
      {"~", "null", "true", "false", "yes", "no", "y", "n", "on", "off", "<<", "="}))
  {
    return true;
  }
  // Numbers of any form (0x1F, 0o7, 017, 0b101, 1_000, 1e3, -0, +.5, 12:30 sexagesimal,
  // .inf, .nan) and 1.1 timestamps all start with a digit, a point or a sign before either.
  const size_t after_sign = (text.front() == '-' || text.front() == '+') ? 1 : 0;
  if (after_sign < text.size() && (is_digit(text[after_sign]) || text[after_sign] == '.')) {
    return true;
  }
  if (text.front() == '.') {
    return true;
  }
  // Indicators that start something else than a plain scalar; "-" and "?" and ":" only when
  // followed by a space or nothing, but quoting them always costs nothing.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(text.front()) != std::string_view::npos) {
    if (text.front() != '-' || text.size() == 1 || text[1] == ' ') {
      return true;
    }
  }
  // ": " would start a mapping value, " #" a comment; flow indicators and ':' anywhere are
  // quoted so that the scalar reads the same inside flow collections too.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' ||
      (c == '#' && i > 0 && text[i - 1] == ' '))
    {
      return true;
    }
  }
  return false;
}

template<typename T>
std::string float_text(T value)
{
  if (std::isnan(value)) {
    return ".nan";
  }
  if (std::isinf(value)) {
    return value > 0 ? ".inf" : "-.inf";
  }
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), result.ptr);
  // 1.1 wants a point in every float and a sign in every exponent; to_chars writes the sign.
  if (text.find('.') == std::string::npos) {
    const size_t exponent = text.find('e');
    text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
  }
  return text;
}

}  // namespace

std::string yaml_string(std::string_view text)
{
  bool escapes = false;
  for (size_t i = 0; i < text.size() && !escapes;) {
    char32_t c = 0;
    const size_t length = utf8_sequence(text.substr(i), c);
    escapes = length == 0 || needs_escape(c);
    i += length;
  }
  if (!escapes && !needs_quotes(text)) {
    return std::string(text);
  }
  std::string quoted = "\"";
  quoted.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t length = utf8_sequence(text.substr(i), c);
    if (length == 0) {
      append_hex(quoted, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(static_cast<char>(c));
    } else if (needs_escape(c)) {
      append_escape(quoted, c);
    } else {
      quoted.append(text.substr(i, length));
    }
    i += length;
  }
  quoted.push_back('"');
  return quoted;
}

std::string yaml_float(double value)
{
  return float_text(value);
}
std::string yaml_float(float value)
{
  return float_text(value);
}

}  // namespace brenquil::inspector
