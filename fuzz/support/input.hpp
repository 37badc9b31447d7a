// The fuzz input as the targets read it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz
{

// Hands out the input a byte at a time; an exhausted input reads as zeros.
class Input
{
public:
  Input(const uint8_t * data, size_t size)
  : data_(data),
    size_(size)
  {
  }

  bool empty() const { return offset_ >= size_; }
  uint8_t byte() { return empty() ? 0 : data_[offset_++]; }
  size_t below(size_t bound) { return byte() % bound; }

private:
  const uint8_t * data_;
  size_t size_;
  size_t offset_ = 0;
};

}  // namespace fuzz
