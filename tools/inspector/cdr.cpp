#include "cdr.hpp"

#include <string>
#include <type_traits>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>

namespace brenquil::inspector
{

namespace
{

using eprosima::fastcdr::Cdr;
using eprosima::fastcdr::FastBuffer;

constexpr size_t kHeaderSize = 4;

// Fast CDR writes bool as one byte; storing it as uint8 keeps decoding in our hands, where a
// byte other than 0 or 1 becomes an error rather than an exception.
template<typename T>
using WireType = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;

// Fast CDR aligns by skipping bytes, which leaves whatever its buffer held there; the padding
// is written here as zeros first, so Fast CDR never has to skip.
class Writer
{
public:
  explicit Writer(Cdr & cdr)
  : cdr_(cdr) {}

  template<typename T>
  void write(T value)
  {
    using Wire = WireType<T>;
    const size_t pad = Cdr::alignment(cdr_.getSerializedDataLength() - kHeaderSize, sizeof(Wire));
    for (size_t i = 0; i < pad; ++i) {
      cdr_.serialize(uint8_t{0});
    }
    cdr_.serialize(static_cast<Wire>(value));
  }

  void write_bytes(const char * bytes, size_t count)
  {
    if (count != 0) {
      cdr_.serializeArray(bytes, count);
    }
  }

private:
  Cdr & cdr_;
};

Status encode_member(Writer & writer, const MessageMember & member, const void * message)
{
  if (shape_of(member) == Shape::string) {
    const std::string_view text = read_string(member, message);
    if (text.size() >= UINT32_MAX) {
      return Status::fail(std::string(member.name_) + ": string too long for CDR");
    }
    writer.write(static_cast<uint32_t>(text.size() + 1));
    writer.write_bytes(text.data(), text.size());
    writer.write('\0');
    return Status::ok();
  }
  const size_t count = element_count(member, message);
  if (member.is_array_) {
    if (count > UINT32_MAX) {
      return Status::fail(std::string(member.name_) + ": sequence too long for CDR");
    }
    writer.write(static_cast<uint32_t>(count));
  }
  with_primitive_type(member.type_id_, [&](auto tag) {
      for (size_t index = 0; index < count; ++index) {
        writer.write(read_primitive<decltype(tag)>(member, message, index));
      }
    });
  return Status::ok();
}

// Reads through Fast CDR, but checks every read against the bytes left first, so the
// decoder's own errors say what was wrong and where.
class Reader
{
public:
  Reader(Cdr & cdr, size_t size)
  : cdr_(cdr), size_(size) {}

  size_t position() const {return cdr_.getSerializedDataLength();}
  size_t remaining() const {return size_ - position();}

  // Padding that aligns the next `width`-byte value, counted from the end of the header.
  size_t padding(size_t width) const {return Cdr::alignment(position() - kHeaderSize, width);}

  // True when `count` values of `width` bytes, aligned, fit in what remains.
  bool fits(size_t width, size_t count) const
  {
    if (count == 0) {
      return true;
    }
    const size_t pad = padding(width);
    return pad <= remaining() && count <= (remaining() - pad) / width;
  }

  Status truncated(const std::string & what, size_t width) const
  {
    return Status::fail("truncated: " + what + " needs " + std::to_string(width) +
             " bytes at offset " + std::to_string(position() + padding(width)) + ", " +
             std::to_string(remaining() > padding(width) ? remaining() - padding(width) : 0) +
             " remain");
  }

  Status read_length(const std::string & what, uint32_t & length)
  {
    if (!fits(sizeof(uint32_t), 1)) {
      return truncated("the length of " + what, sizeof(uint32_t));
    }
    align(sizeof(uint32_t));
    cdr_.deserialize(length);
    return Status::ok();
  }

  template<typename T>
  Status read(const std::string & what, T & value)
  {
    if (!fits(sizeof(WireType<T>), 1)) {
      return truncated(what, sizeof(WireType<T>));
    }
    align(sizeof(WireType<T>));
    if constexpr (std::is_same_v<T, bool>) {
      uint8_t byte = 0;
      cdr_.deserialize(byte);
      if (byte > 1) {
        return Status::fail(what + ": byte " + std::to_string(byte) + " at offset " +
                 std::to_string(position() - 1) + " is not a boolean (0 or 1)");
      }
      value = byte == 1;
    } else {
      cdr_.deserialize(value);
    }
    return Status::ok();
  }

  const char * take(size_t count)
  {
    const char * start = cdr_.getCurrentPosition();
    cdr_.jump(count);
    return start;
  }

private:
  // Fast CDR skips its own alignment when the previous value was at least as wide, which does
  // not hold after a jump over string bytes; skipping the padding here keeps it exact.
  void align(size_t width) {cdr_.jump(padding(width));}

  Cdr & cdr_;
  size_t size_;
};

Status decode_string(Reader & reader, const MessageMember & member, void * message)
{
  const std::string name = member.name_;
  uint32_t length = 0;
  if (Status status = reader.read_length(name, length); !status) {
    return status;
  }
  if (length > reader.remaining()) {
    return Status::fail(name + " announces " + std::to_string(length) + " bytes at offset " +
             std::to_string(reader.position() - sizeof(uint32_t)) + " but only " +
             std::to_string(reader.remaining()) + " remain");
  }
  // Length 0 is not what a conforming writer sends, but readers take it for the empty string.
  const char * text = reader.take(length);
  if (length != 0 && text[length - 1] != '\0') {
    return Status::fail(name + ": string of " + std::to_string(length) +
             " bytes does not end in NUL");
  }
  const size_t characters = length == 0 ? 0 : length - 1;
  if (member.string_upper_bound_ != 0 && characters > member.string_upper_bound_) {
    return Status::fail(name + ": " + std::to_string(characters) +
             " characters, over the bound of " + std::to_string(member.string_upper_bound_));
  }
  if (!write_string(member, message, std::string_view(text, characters))) {
    return Status::fail(name + ": cannot allocate the string");
  }
  return Status::ok();
}

template<typename T>
Status decode_primitive_member(Reader & reader, const MessageMember & member, void * message)
{
  const std::string name = member.name_;
  size_t count = 1;
  if (member.is_array_) {
    uint32_t length = 0;
    if (Status status = reader.read_length(name, length); !status) {
      return status;
    }
    if (!reader.fits(sizeof(WireType<T>), length)) {
      return Status::fail(name + " announces " + std::to_string(length) + " elements at offset " +
               std::to_string(reader.position() - sizeof(uint32_t)) + " but only " +
               std::to_string(reader.remaining()) + " bytes remain");
    }
    if (member.is_upper_bound_ && length > member.array_size_) {
      return Status::fail(name + " announces " + std::to_string(length) +
               " elements, over its bound of " + std::to_string(member.array_size_));
    }
    if (!resize_sequence(member, message, length)) {
      return Status::fail(name + ": cannot allocate " + std::to_string(length) + " elements");
    }
    count = length;
  }
  for (size_t index = 0; index < count; ++index) {
    T value{};
    const std::string what = member.is_array_ ? name + "[" + std::to_string(index) + "]" : name;
    if (Status status = reader.read(what, value); !status) {
      return status;
    }
    write_primitive<T>(member, message, index, value);
  }
  return Status::ok();
}

Status decode_member(Reader & reader, const MessageMember & member, void * message)
{
  if (shape_of(member) == Shape::string) {
    return decode_string(reader, member, message);
  }
  Status status = Status::fail(std::string(member.name_) + ": type not handled");
  with_primitive_type(member.type_id_, [&](auto tag) {
      status = decode_primitive_member<decltype(tag)>(reader, member, message);
    });
  return status;
}

std::string hex_byte(uint8_t byte)
{
  constexpr char digits[] = "0123456789abcdef";
  return {digits[byte >> 4], digits[byte & 0xf]};
}

}  // namespace

Status encode_cdr(const DynamicMessage & message, std::vector<uint8_t> & bytes)
{
  try {
    FastBuffer buffer;
    Cdr cdr(buffer, Cdr::LITTLE_ENDIANNESS, Cdr::DDS_CDR);
    cdr.serialize_encapsulation();
    Writer writer(cdr);
    const MessageMembers & type = message.type();
    for (uint32_t i = 0; i < type.member_count_; ++i) {
      if (Status status = encode_member(writer, type.members_[i], message.data()); !status) {
        return status;
      }
    }
    const auto * start = reinterpret_cast<const uint8_t *>(buffer.getBuffer());
    bytes.assign(start, start + cdr.getSerializedDataLength());
    return Status::ok();
  } catch (const eprosima::fastcdr::exception::Exception & error) {
    return Status::fail(std::string("CDR encoding failed: ") + error.what());
  }
}

Status decode_cdr(std::span<const uint8_t> bytes, DynamicMessage & message)
{
  if (bytes.size() < kHeaderSize) {
    return Status::fail("truncated: " + std::to_string(bytes.size()) +
             " bytes, shorter than the 4-byte encapsulation header");
  }
  // Only plain CDR: 00 00 big-endian, 00 01 little-endian. Parameter lists and XCDR2 differ
  // in layout, so they are refused rather than misread.
  if (bytes[0] != 0 || bytes[1] > 1) {
    return Status::fail("encapsulation " + hex_byte(bytes[0]) + " " + hex_byte(bytes[1]) +
             " is not plain CDR (00 00 or 00 01)");
  }
  // Fast CDR wants a writable buffer even to read from.
  std::vector<char> copy(bytes.begin(), bytes.end());
  try {
    FastBuffer buffer(copy.data(), copy.size());
    Cdr cdr(buffer, Cdr::DEFAULT_ENDIAN, Cdr::DDS_CDR);
    cdr.read_encapsulation();
    Reader reader(cdr, copy.size());
    const MessageMembers & type = message.type();
    for (uint32_t i = 0; i < type.member_count_; ++i) {
      if (Status status = decode_member(reader, type.members_[i], message.data()); !status) {
        return status;
      }
    }
    // A writer may pad the payload to a multiple of four; anything more is not this message.
    const size_t left = reader.remaining();
    const char * rest = reader.take(left);
    bool padding_only = left < 4;
    for (size_t i = 0; i < left && padding_only; ++i) {
      padding_only = rest[i] == 0;
    }
    if (!padding_only) {
      return Status::fail(std::to_string(left) + " bytes left over after the message");
    }
    return Status::ok();
  } catch (const eprosima::fastcdr::exception::Exception & error) {
    return Status::fail(std::string("malformed CDR: ") + error.what());
  }
}

}  // namespace brenquil::inspector
