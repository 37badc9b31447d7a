// A plain value model of one message, against which the targets check the records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz
{

// The content of one message. A request uses `items` (slave_ids) and `command`; a response uses
// `items` (success, as 0 and 1) and `text` (message). Unused parts stay at their defaults.
struct Value
{
  std::vector<uint8_t> items;
  uint8_t command = 0;
  std::string text;

  bool operator==(const Value &) const = default;
};

// Field `index` of a value, in declaration order: the sequence field first, then the other one.
inline bool same_field(const Value & a, const Value & b, int index)
{
  return index == 0 ? a.items == b.items : a.command == b.command && a.text == b.text;
}

constexpr int kFieldCount = 2;

// True when `now` holds the first p fields of `copied` and the rest of `before`, for some p:
// what a copy that stops at its first failing field may leave behind.
inline bool is_field_prefix_copy(const Value & now, const Value & before, const Value & copied)
{
  for (int p = 0; p <= kFieldCount; ++p) {
    bool match = true;
    for (int i = 0; i < kFieldCount && match; ++i) {
      match = same_field(now, i < p ? copied : before, i);
    }
    if (match) {
      return true;
    }
  }
  return false;
}

}  // namespace fuzz
