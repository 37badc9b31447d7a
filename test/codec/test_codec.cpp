// The CDR codec against bytes worked out by hand, hostile bytes, and failing allocations. The
// fixture types (test/support/cdr_fixture_types.hpp) cover every member shape; SlaveControl's
// descriptors come from the introspection library's getters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "allocator_fixture.hpp"
#include "brenquil_interfaces/srv/detail/slave_control__functions.h"
#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "codec/cdr.hpp"
#include "cdr_fixture_types.hpp"
#include "fault_sweep.hpp"
#include "test_allocator.hpp"

namespace brenquil::cdr::testing
{
namespace
{

using Request = brenquil_interfaces__srv__SlaveControl_Request;
using Response = brenquil_interfaces__srv__SlaveControl_Response;

// The introspection getter returns a generic type support handle whose data is a void pointer. For
// this library it points at the message's member table, which is what makes the cast valid; a
// handle from another type support library would need another type here. The tables back the
// SlaveControl cases, while the Everything cases use the fixture's own.
const Members & request_type()
{
  return *static_cast<const Members *>(
    rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Request()
      ->data);
}

const Members & response_type()
{
  return *static_cast<const Members *>(
    rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Response()
      ->data);
}

// Reads two digits per byte, so "3a26" gives 0x3a, 0x26. Adjacent literals in the tables are
// joined before they get here, so the gaps between them carry no meaning.
std::vector<uint8_t> from_hex(const std::string & hex)
{
  std::vector<uint8_t> bytes;
  // Testing i + 1 rather than subtracting from the size keeps an empty string from wrapping
  // around. It yields no bytes, and an odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The inverse of from_hex, high digit first. Comparing the hex forms makes a failed expectation
// print both encodings as text that can be read against kRows.
std::string to_hex(std::span<const uint8_t> bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0xf];
  }
  return hex;
}

// The sample every golden row describes.
void fill(Everything & record)
{
  // Expects a freshly initialised record: the rosidl sequence init calls below overwrite the data
  // pointer without freeing an earlier block, so filling twice would leak. The function has to
  // return void for the ASSERT macros, and a failing one leaves only this function, not the test
  // that called it.
  record.f32 = 1.0f;
  record.f64 = -2.0;
  record.f128 = 0.0L;
  record.character = 'A';
  record.wide_character = 0x263a;
  record.flag = true;
  record.octet = 0xff;
  record.u8 = 2;
  record.i8 = -3;
  record.u16 = 0x1234;
  record.i16 = -2;
  record.u32 = 0xdeadbeef;
  record.i32 = -1;
  record.u64 = 0x0102030405060708;
  record.i64 = -2;
  // The label after this member and the samples further down are not set, so they keep their
  // initial empty values. The golden rows count on that.
  ASSERT_TRUE(rosidl_runtime_c__String__assign(&record.text, "hi"));
  const uint16_t a = 'A';
  // The length is in 16-bit units and leaves out the terminator. In the record this character
  // takes two bytes, on the wire four, as the wide_text row shows.
  ASSERT_TRUE(rosidl_runtime_c__U16String__assignn(&record.wide_text, &a, 1));
  record.grid[0] = 1;
  record.grid[1] = -1;
  record.grid[2] = 2;
  ASSERT_TRUE(rosidl_runtime_c__uint32__Sequence__init(&record.counts, 1));
  record.counts.data[0] = 7;
  ASSERT_TRUE(rosidl_runtime_c__boolean__Sequence__init(&record.flags, 3));
  record.flags.data[0] = true;
  record.flags.data[1] = false;
  record.flags.data[2] = true;
  ASSERT_TRUE(rosidl_runtime_c__wchar__Sequence__init(&record.wide_chars, 1));
  record.wide_chars.data[0] = 'B';
  record.inner.id = 5;
  ASSERT_TRUE(rosidl_runtime_c__String__assign(&record.inner.name, "in"));
  ASSERT_TRUE(detail::inner_sequence_init(&record.inners, 1));
  record.inners.data[0].id = 6;
  ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(&record.words, 1));
  ASSERT_TRUE(rosidl_runtime_c__String__assign(&record.words.data[0], "a"));
}

bool same_string(const rosidl_runtime_c__String & a, const rosidl_runtime_c__String & b)
{
  // Compares the terminator as well, so "hi" is a comparison of three bytes. Both strings need a
  // data block even when empty, as rosidl's initialised strings have. The sizes are compared first
  // so that memcmp stays inside both blocks.
  return a.size == b.size && std::memcmp(a.data, b.data, a.size + 1) == 0;
}

template<typename S>
bool same_block(const S & a, const S & b)
{
  // An empty sequence may have a null data pointer, which must not reach memcmp, hence the test
  // for 0. The elements are compared as raw bytes, so this suits plain values only: for strings it
  // would compare their addresses. Capacity is left out, since a reused block may be larger than
  // its contents.
  return a.size == b.size &&
    (a.size == 0 || std::memcmp(a.data, b.data, a.size * sizeof(*a.data)) == 0);
}

bool same(const Inner & a, const Inner & b)
{
  // Used for the single nested member and for each element of inners, whose strings have to be
  // followed through their pointers.
  return a.id == b.id && same_string(a.name, b.name);
}

// Member by member; floating point by its bytes, so that the long double's padding counts too.
bool same(const Everything & a, const Everything & b)
{
  const auto bytes_equal = [](const auto & x, const auto & y) {
    return std::memcmp(&x, &y, sizeof(x)) == 0;
  };
  // The wide string compares 2 * (size + 1) bytes, its 16-bit units with the terminator. For
  // inners and words only the sizes are compared here, because their elements own strings.
  bool equal = bytes_equal(a.f32, b.f32) && bytes_equal(a.f64, b.f64) &&
    bytes_equal(a.f128, b.f128) && a.character == b.character &&
    a.wide_character == b.wide_character && a.flag == b.flag && a.octet == b.octet &&
    a.u8 == b.u8 && a.i8 == b.i8 && a.u16 == b.u16 && a.i16 == b.i16 && a.u32 == b.u32 &&
    a.i32 == b.i32 && a.u64 == b.u64 && a.i64 == b.i64 && same_string(a.text, b.text) &&
    same_string(a.label, b.label) && a.wide_text.size == b.wide_text.size &&
    std::memcmp(a.wide_text.data, b.wide_text.data, 2 * (a.wide_text.size + 1)) == 0 &&
    bytes_equal(a.grid, b.grid) && same_block(a.counts, b.counts) && same_block(a.flags, b.flags) &&
    same_block(a.samples, b.samples) && same_block(a.wide_chars, b.wide_chars) &&
    same(a.inner, b.inner) && a.inners.size == b.inners.size && a.words.size == b.words.size;
  // Running only while equal holds keeps the index inside both blocks: with different sizes the
  // loop never starts. The same goes for words below.
  for (size_t i = 0; equal && i < a.inners.size; ++i) {
    equal = same(a.inners.data[i], b.inners.data[i]);
  }
  for (size_t i = 0; equal && i < a.words.size; ++i) {
    equal = same_string(a.words.data[i], b.words.data[i]);
  }
  return equal;
}

// One stretch of the encoding as hex digits in each byte order, without the encapsulation header.
// The padding at the front of a row depends on where the row before it ended: text ends at offset
// 79, so label opens with one zero byte to put its length at 80. A change to one row's length can
// therefore change the padding of those after it.
struct Row
{
  const char * what;
  const char * little;
  const char * big;
};

// The filled sample member by member from offset 0, padding first where a member needs it.
// One literal per member, which clang-format would put on lines of their own.
// clang-format off
const Row kRows[] = {
  {"f32", "0000803f", "3f800000"},
  {"f64", "00000000" "00000000000000c0", "00000000" "c000000000000000"},
  {"f128", "00000000000000000000000000000000", "00000000000000000000000000000000"},
  {"character", "41", "41"},
  {"wide_character", "000000" "3a260000", "000000" "0000263a"},
  {"flag octet u8 i8", "01ff02fd", "01ff02fd"},
  {"u16 i16", "3412" "feff", "1234" "fffe"},
  {"u32", "efbeadde", "deadbeef"},
  {"i32", "ffffffff", "ffffffff"},
  {"u64", "0807060504030201", "0102030405060708"},
  {"i64", "feffffffffffffff", "fffffffffffffffe"},
  {"text", "03000000" "686900", "00000003" "686900"},
  {"label", "00" "01000000" "00", "00" "00000001" "00"},
  {"wide_text", "000000" "01000000" "41000000", "000000" "00000001" "00000041"},
  {"grid", "0100" "ffff" "0200", "0001" "ffff" "0002"},
  {"counts", "0000" "01000000" "07000000", "0000" "00000001" "00000007"},
  {"flags", "03000000" "010001", "00000003" "010001"},
  // No elements, so no padding to their 8-byte alignment after the count.
  {"samples", "00" "00000000", "00" "00000000"},
  {"wide_chars", "01000000" "42000000", "00000001" "00000042"},
  {"inner", "05000000" "03000000" "696e00", "00000005" "00000003" "696e00"},
  {"inners", "00" "01000000" "06000000" "01000000" "00",
    "00" "00000001" "00000006" "00000001" "00"},
  {"words", "000000" "01000000" "02000000" "6100", "000000" "00000001" "00000002" "6100"},
};
// clang-format on

// The little-endian rows, with the one named `row` replaced by `replacement`.
std::vector<uint8_t> golden(const char * row = nullptr, const char * replacement = nullptr)
{
  std::string hex;
  for (const Row & each : kRows) {
    // The null test comes first because a std::string cannot be made from a null pointer. The name
    // has to match a row's text exactly, "flag octet u8 i8" included; a name that matches none
    // gives the unchanged bytes. The padding of later rows is not worked out again, so a
    // replacement meant to decode has to leave them aligned.
    hex += row != nullptr && std::string(row) == each.what ? replacement : each.little;
  }
  return from_hex(hex);
}

// Lower case, as the ctest names of the other parts are ("fuzz.<target>.replay"), so that
// `ctest -R codec` selects the codec's tests.
class codec : public AllocatorTest
{
};

// The buffer is made with the size that encoded_size reports, because encode accepts no other.
// With the sample from fill that is 170 bytes.
TEST_F(codec, EncodesEveryMemberShapeToTheHandWorkedBytes)
{
  Sample sample(kEverything);
  fill(sample.as<Everything>());
  size_t size = 0;
  ASSERT_TRUE(encoded_size(kEverything, sample.data(), 0, size));
  std::vector<uint8_t> bytes(size);
  ASSERT_TRUE(encode(kEverything, sample.data(), 0, bytes));
  EXPECT_EQ(to_hex(bytes), to_hex(golden()));
}

// Joins the big-endian rows in the same order as golden joins the little-endian ones, then expects
// both to give the record that fill describes.
TEST_F(codec, DecodesBothByteOrdersToTheSameRecord)
{
  Sample expected(kEverything);
  fill(expected.as<Everything>());
  std::string big;
  for (const Row & row : kRows) {
    big += row.big;
  }
  const struct
  {
    ByteOrder order;
    std::vector<uint8_t> bytes;
  } inputs[] = {{ByteOrder::little, golden()}, {ByteOrder::big, from_hex(big)}};
  for (const auto & input : inputs) {
    SCOPED_TRACE(input.order == ByteOrder::little ? "little-endian" : "big-endian");
    Sample decoded(kEverything);
    const DecodeResult result = decode(kEverything, input.bytes, 0, input.order, decoded.data());
    // The streamed text is evaluated only when the assertion fails, so the member is read only for
    // a failed decode.
    ASSERT_TRUE(result.ok()) << describe(result.error) << " in " << result.member->name_;
    // Comparing the consumed count as well shows that no bytes were left over, which equal records
    // alone would not. The validate call below walks the same bytes without a record and has to
    // come to the same count.
    EXPECT_EQ(result.consumed, input.bytes.size());
    EXPECT_TRUE(same(decoded.as<Everything>(), expected.as<Everything>()));
    const DecodeResult checked = validate(kEverything, input.bytes, 0, input.order);
    EXPECT_TRUE(checked.ok());
    EXPECT_EQ(checked.consumed, input.bytes.size());
  }
}

// Where the members start (after the Cyclone request header, or anywhere) moves the padding
// but never what decodes back.
TEST_F(codec, RoundTripsAtEveryAlignmentOffset)
{
  Sample original(kEverything);
  fill(original.as<Everything>());
  size_t at_zero = 0;
  ASSERT_TRUE(encoded_size(kEverything, original.data(), 0, at_zero));
  // 0 to 7 cover every remainder modulo 8. At offset 1, f32 needs three bytes of padding to reach
  // 4 and ends at 8, where f64 follows directly; at offset 0, f32 needs none but f64 needs four.
  for (size_t offset : {0, 1, 2, 3, 4, 5, 6, 7, 16}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    size_t size = 0;
    ASSERT_TRUE(encoded_size(kEverything, original.data(), offset, size));
    // Offsets 0 and 16 put each member at the same position modulo 8, so the padding, and with it
    // the size, has to match.
    if (offset % 8 == 0) {
      EXPECT_EQ(size, at_zero);
    }
    std::vector<uint8_t> bytes(size);
    ASSERT_TRUE(encode(kEverything, original.data(), offset, bytes));
    Sample decoded(kEverything);
    ASSERT_TRUE(decode(kEverything, bytes, offset, ByteOrder::little, decoded.data()).ok());
    EXPECT_TRUE(same(decoded.as<Everything>(), original.as<Everything>()));
  }
}

// A taken sample is decoded into again: whatever it held, with the same lengths or others, is
// replaced by the bytes' values.
TEST_F(codec, DecodingIntoAUsedRecordReplacesWhatItHeld)
{
  Sample expected(kEverything);
  fill(expected.as<Everything>());
  const std::vector<uint8_t> bytes = golden();
  const struct
  {
    const char * name;
    // The lambdas below capture nothing, so they convert to this plain function pointer. They
    // return void, which the ASSERT macros need.
    void (*prepare)(Everything &);
  } cases[] = {
    {"same lengths, other values",
      [](Everything & r) {
        // Every length already fits the incoming bytes, so a decoder may keep the blocks but still
        // has to write each element. The flag set to true here, for one, must come back false.
        fill(r);
        r.counts.data[0] = 99;
        r.flags.data[1] = true;
        r.inners.data[0].id = 42;
        ASSERT_TRUE(rosidl_runtime_c__String__assign(&r.words.data[0], "zz"));
      }},
    {"longer sequences",
      [](Everything & r) {
        // Three counts, two inners and four words meet bytes that hold one of each. The sizes must
        // shrink to 1, and the surplus elements' strings must still be released for the fixture's
        // leak check to pass.
        ASSERT_TRUE(rosidl_runtime_c__uint32__Sequence__init(&r.counts, 3));
        ASSERT_TRUE(detail::inner_sequence_init(&r.inners, 2));
        ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(&r.words, 4));
      }},
  };
  for (const auto & each : cases) {
    SCOPED_TRACE(each.name);
    Sample sample(kEverything);
    each.prepare(sample.as<Everything>());
    ASSERT_TRUE(decode(kEverything, bytes, 0, ByteOrder::little, sample.data()).ok());
    EXPECT_TRUE(same(sample.as<Everything>(), expected.as<Everything>()));
  }
}

// One table row serves both messages: the request flag decides which descriptor is used and how
// items and text are read.
struct SlaveControlCase
{
  const char * name;
  bool request;
  std::vector<uint8_t> items;  // slave_ids or success
  const char * text;           // command (as a number) or message
  const char * hex;            // after the encapsulation header, at offset 0
};

// The README's examples and the empty messages, through the descriptors of the built library.
TEST_F(codec, SlaveControlRoundTripsThroughItsDescriptors)
{
  // One literal per member, which clang-format would put on lines of their own.
  // clang-format off
  const SlaveControlCase cases[] = {
    {"request", true, {1, 2, 3}, "7", "03000000" "010203" "07"},
    {"empty_request", true, {}, "0", "00000000" "00"},
    {"response", false, {1, 0}, "ok", "02000000" "0100" "0000" "03000000" "6f6b00"},
    {"empty_response", false, {}, "", "00000000" "01000000" "00"},
  };
  // clang-format on
  for (const SlaveControlCase & each : cases) {
    SCOPED_TRACE(each.name);
    const Members & type = each.request ? request_type() : response_type();
    Sample original(type);
    Sample decoded(type);
    if (each.request) {
      auto & request = original.as<Request>();
      // A size of 0 is allowed and makes the copy below a no-op, which is how the empty rows are
      // built.
      ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&request.slave_ids, each.items.size()));
      std::copy(each.items.begin(), each.items.end(), request.slave_ids.data);
      request.command = static_cast<uint8_t>(std::stoi(each.text));
    } else {
      auto & response = original.as<Response>();
      ASSERT_TRUE(rosidl_runtime_c__boolean__Sequence__init(&response.success, each.items.size()));
      // Copying bytes into bools converts them, so 1 and 0 become true and false.
      std::copy(each.items.begin(), each.items.end(), response.success.data);
      ASSERT_TRUE(rosidl_runtime_c__String__assign(&response.message, each.text));
    }
    size_t size = 0;
    ASSERT_TRUE(encoded_size(type, original.data(), 0, size));
    std::vector<uint8_t> bytes(size);
    ASSERT_TRUE(encode(type, original.data(), 0, bytes));
    // In the response row the count takes four bytes and the two booleans end at offset 6, so two
    // zero bytes bring the message length to 8. That length is 3, since it counts the terminator
    // of "ok". The request needs no padding, because its command is a single byte.
    EXPECT_EQ(to_hex(bytes), each.hex);
    ASSERT_TRUE(decode(type, bytes, 0, ByteOrder::little, decoded.data()).ok());
    EXPECT_TRUE(each.request ? brenquil_interfaces__srv__SlaveControl_Request__are_equal(
                                 &original.as<Request>(), &decoded.as<Request>()) :
                               brenquil_interfaces__srv__SlaveControl_Response__are_equal(
                                 &original.as<Response>(), &decoded.as<Response>()));
  }
}

// Each case starts from a valid record and breaks a single bound. The sizing call has to refuse it
// as well as the encoder, so that a caller learns of it before making a buffer.
TEST_F(codec, EncodingRefusesWhatCannotBeWritten)
{
  const struct
  {
    const char * name;
    void (*spoil)(Everything &);
  } cases[] = {
    {"label over its bound",
      [](Everything & r) { ASSERT_TRUE(rosidl_runtime_c__String__assign(&r.label, "ninechars")); }},
    {"flags over their bound",
      [](Everything & r) {
        // The block from fill has to be released first, as init would simply replace the pointer.
        rosidl_runtime_c__boolean__Sequence__fini(&r.flags);
        ASSERT_TRUE(rosidl_runtime_c__boolean__Sequence__init(&r.flags, 5));
      }},
    {"word over its bound",
      [](Everything & r) {
        // Six characters in the element itself: the bound here is on each string, not on the
        // number of words.
        ASSERT_TRUE(rosidl_runtime_c__String__assign(&r.words.data[0], "sixsix"));
      }},
  };
  for (const auto & each : cases) {
    SCOPED_TRACE(each.name);
    Sample sample(kEverything);
    fill(sample.as<Everything>());
    each.spoil(sample.as<Everything>());
    size_t size = 0;
    EXPECT_FALSE(encoded_size(kEverything, sample.data(), 0, size));
    std::vector<uint8_t> bytes(golden().size() + 16);
    EXPECT_FALSE(encode(kEverything, sample.data(), 0, bytes));
  }

  Sample sample(kEverything);
  fill(sample.as<Everything>());
  // One byte short and one byte over are both refused: the buffer must have exactly the encoded
  // size, so a caller cannot send a tail that was never written.
  for (size_t size : {golden().size() - 1, golden().size() + 1}) {
    std::vector<uint8_t> bytes(size);
    EXPECT_FALSE(encode(kEverything, sample.data(), 0, bytes)) << size << " bytes";
  }
}

// A boolean slot written by someone else may hold any byte; the wire gets 1 for it.
TEST_F(codec, BooleanSlotsOtherThanZeroOrOneEncodeAsTrue)
{
  Sample sample(kEverything);
  fill(sample.as<Everything>());
  const uint8_t two = 2;
  // Assigning 2 to a bool would store 1. Copying the byte in is what gets the other value into the
  // slot.
  std::memcpy(&sample.as<Everything>().flag, &two, 1);
  std::memcpy(&sample.as<Everything>().flags.data[1], &two, 1);
  std::vector<uint8_t> bytes(golden().size());
  ASSERT_TRUE(encode(kEverything, sample.data(), 0, bytes));
  // The single flag was true already and stays 01 on the wire. The middle element was false and
  // now holds 2, so 010001 becomes 010101.
  EXPECT_EQ(to_hex(bytes),
    to_hex(golden("flags",
      "03000000"
      "010101")));
}

TEST_F(codec, EightByteElementsArePaddedToAfterTheirCount)
{
  Sample sample(kEverything);
  fill(sample.as<Everything>());
  ASSERT_TRUE(rosidl_runtime_c__double__Sequence__init(&sample.as<Everything>().samples, 1));
  sample.as<Everything>().samples.data[0] = 0.5;
  // The leading zero byte brings the count from 119 to 120. It ends at 124, so four more bytes are
  // needed before the double at 128; 0.5 is 0x3fe0000000000000. The rows after it move by 12
  // bytes, and as they need at most 4-byte alignment their padding stays right.
  const std::vector<uint8_t> expected = golden("samples",
    "00"
    "01000000"
    "00000000"
    "000000000000e03f");
  size_t size = 0;
  ASSERT_TRUE(encoded_size(kEverything, sample.data(), 0, size));
  std::vector<uint8_t> bytes(size);
  ASSERT_TRUE(encode(kEverything, sample.data(), 0, bytes));
  EXPECT_EQ(to_hex(bytes), to_hex(expected));
  Sample decoded(kEverything);
  ASSERT_TRUE(decode(kEverything, expected, 0, ByteOrder::little, decoded.data()).ok());
  EXPECT_TRUE(same(decoded.as<Everything>(), sample.as<Everything>()));
}

// Descriptors the codec cannot follow are refused by every operation, not guessed at.
TEST_F(codec, DescriptorsItCannotFollowAreRefused)
{
  // Each descriptor is a copy with one thing broken, so the shared fixture tables stay intact for
  // the other tests.
  Member unknown = kInner.members_[0];
  unknown.type_id_ = 99;
  Member no_resize = kEverything.members_[19];  // counts
  // The members are picked by index, so the name is checked too: a member added earlier in the
  // table stops the test here instead of quietly breaking another one.
  ASSERT_STREQ(no_resize.name_, "counts");
  no_resize.resize_function = nullptr;
  no_resize.size_function = nullptr;
  Member lost_nested = kEverything.members_[23];  // inner
  ASSERT_STREQ(lost_nested.name_, "inner");
  lost_nested.members_ = nullptr;
  for (const Member * member : {&unknown, &no_resize, &lost_nested}) {
    SCOPED_TRACE(member->name_);
    // Copying the whole type and cutting it down to the one broken member means nothing else can
    // be the cause of the refusal. The sample below is still a full Everything, so the record has
    // all its storage.
    Members type = kEverything;
    type.member_count_ = 1;
    type.members_ = member;
    Sample sample(kEverything);
    size_t size = 0;
    EXPECT_FALSE(encoded_size(type, sample.data(), 0, size));
    // Eight zero bytes are enough for a number or for an empty sequence's count, so running out of
    // input cannot be mistaken for the refusal. For counts it also means that even an empty
    // sequence is refused.
    const std::vector<uint8_t> bytes = from_hex("0000000000000000");
    EXPECT_EQ(decode(type, bytes, 0, ByteOrder::little, sample.data()).error,
      DecodeError::unsupported_type);
    EXPECT_EQ(validate(type, bytes, 0, ByteOrder::little).error, DecodeError::unsupported_type);
  }
}

// The type is held as a function, which the test calls to get its descriptor; that lets fixture
// and library types share one table.
struct Malformed
{
  const char * name;
  const Members & (*type)();
  std::vector<uint8_t> bytes;  // with the encapsulation header
  DecodeError error;           // none: the header itself is refused
  const char * member;         // the innermost member the failure names
};

// GoogleTest finds this overload through the namespace of Malformed, so it has to stay beside the
// struct. Without it a parameter would be printed as raw bytes.
void PrintTo(const Malformed & value, std::ostream * out)
{
  *out << value.name;
}

// Gives the fixture type the same function signature as request_type and response_type, so that it
// fits the type column.
const Members & everything()
{
  return kEverything;
}

// The second byte, 01, marks plain little-endian CDR and the last two are the options. All
// payloads built this way must therefore be little-endian.
std::vector<uint8_t> with_header(std::vector<uint8_t> payload)
{
  payload.insert(payload.begin(), {0x00, 0x01, 0x00, 0x00});
  return payload;
}

std::vector<uint8_t> spoiled(const char * row, const char * replacement)
{
  // The members before the replaced row remain valid, so decoding gets as far as that row and the
  // error can be tied to its member.
  return with_header(golden(row, replacement));
}

// Each payload must go wrong first at the member its row names. In
// uint32_count_over_remaining_bytes the count is 0x40, so 64 elements need 256 bytes where 58
// follow. The over-bound rows carry all their bytes and terminators, so that only the bound can
// fail. A nested failure names the inner member, "name", while a bad string element names its
// sequence, "words".
const std::vector<Malformed> & malformed_cases()
{
  using E = DecodeError;
  // One literal per member, which clang-format would put on lines of their own.
  // clang-format off
  static const std::vector<Malformed> cases = {
    {"header_too_short", everything, from_hex("0001"), E::none, ""},
    {"parameter_list_header", everything, from_hex("00030000"), E::none, ""},
    {"xcdr2_header", everything, from_hex("00070000"), E::none, ""},
    {"first_header_byte_set", everything, from_hex("01000000"), E::none, ""},
    {"count_beyond_payload", request_type, from_hex("00010000" "05000000" "0102"),
      E::length_beyond_payload, "slave_ids"},
    {"huge_byte_count", request_type, from_hex("00010000" "ffffffff" "07"),
      E::length_beyond_payload, "slave_ids"},
    {"huge_uint32_count", everything, spoiled("counts", "0000" "ffffffff"),
      E::length_beyond_payload, "counts"},
    {"uint32_count_over_remaining_bytes", everything, spoiled("counts", "0000" "40000000"),
      E::length_beyond_payload, "counts"},
    {"huge_message_count", everything, spoiled("inners", "00" "ffffffff"),
      E::length_beyond_payload, "inners"},
    {"huge_string_count", everything, spoiled("words", "000000" "ffffffff"),
      E::length_beyond_payload, "words"},
    {"huge_string_length", everything, spoiled("text", "ffffffff"),
      E::length_beyond_payload, "text"},
    {"huge_nested_string_length", everything, spoiled("inner", "05000000" "ffffffff"),
      E::length_beyond_payload, "name"},
    {"huge_wstring_length", everything, spoiled("wide_text", "000000" "ffffffff"),
      E::length_beyond_payload, "wide_text"},
    {"string_without_nul", everything, spoiled("text", "03000000" "686969"),
      E::unterminated_string, "text"},
    {"string_over_bound", everything, spoiled("label", "00" "0a000000" "616263646566676869" "00"),
      E::bound_exceeded, "label"},
    {"sequence_over_bound", everything, spoiled("flags", "05000000" "0100010001"),
      E::bound_exceeded, "flags"},
    {"string_element_over_bound", everything,
      spoiled("words", "000000" "01000000" "07000000" "616263646566" "00"),
      E::bound_exceeded, "words"},
    {"boolean_byte_2", everything, spoiled("flag octet u8 i8", "02ff02fd"),
      E::bad_boolean, "flag"},
    {"boolean_element_7", everything, spoiled("flags", "03000000" "010701"),
      E::bad_boolean, "flags"},
    {"response_boolean_2", response_type, from_hex("00010000" "02000000" "0102"),
      E::bad_boolean, "success"},
    {"truncated_scalar", request_type, from_hex("00010000" "01000000" "05"),
      E::truncated, "command"},
    {"truncated_count", response_type, from_hex("00010000" "0000"), E::truncated, "success"},
  };
  // clang-format on
  return cases;
}

// A length of 0 (no terminator either) is how some writers send an empty string; ROS 2's Cyclone
// DDS layer and Fast CDR read it as one, and the members after it stay where they are.
TEST_F(codec, AStringOfLengthZeroReadsAsEmpty)
{
  // Like golden, but able to replace several rows at once, which is needed when a shorter row also
  // changes the padding of the next.
  const auto rows = [](std::initializer_list<std::pair<const char *, const char *>> replaced) {
    std::string hex;
    for (const Row & each : kRows) {
      const char * bytes = each.little;
      for (const auto & [row, replacement] : replaced) {
        if (std::string(row) == each.what) {
          bytes = replacement;
        }
      }
      hex += bytes;
    }
    return from_hex(hex);
  };
  // In the first case text ends at 76 instead of 79, so the label's length follows directly and
  // wide_text's length sits at 84 instead of 88. All later members move by four bytes, which keeps
  // their alignment. In the second case the zero length is the last thing in the payload.
  const struct
  {
    const char * name;
    std::vector<uint8_t> bytes;
    void (*expect)(Everything &);
    // One literal per member, which clang-format would put on lines of their own.
    // clang-format off
  } cases[] = {
    // Four bytes fewer than "hi" takes, so the label needs no padding and the rest keeps its own.
    {"member", rows({{"text", "00000000"}, {"label", "01000000" "00"}}),
      [](Everything & r) {ASSERT_TRUE(rosidl_runtime_c__String__assign(&r.text, ""));}},
    {"sequence element", rows({{"words", "000000" "01000000" "00000000"}}),
      [](Everything & r) {ASSERT_TRUE(rosidl_runtime_c__String__assign(&r.words.data[0], ""));}},
  };
  // clang-format on
  for (const auto & each : cases) {
    SCOPED_TRACE(each.name);
    Sample expected(kEverything);
    fill(expected.as<Everything>());
    each.expect(expected.as<Everything>());
    Sample decoded(kEverything);
    fill(decoded.as<Everything>());  // holds "hi" and "a", which the empty strings replace
    const DecodeResult result =
      decode(kEverything, each.bytes, 0, ByteOrder::little, decoded.data());
    ASSERT_TRUE(result.ok()) << describe(result.error) << " in " << result.member->name_;
    // A reader that expected a terminator after the zero length would take one byte too many; this
    // count, together with the members that follow, shows that none was taken.
    EXPECT_EQ(result.consumed, each.bytes.size());
    EXPECT_TRUE(same(decoded.as<Everything>(), expected.as<Everything>()));
    const DecodeResult checked = validate(kEverything, each.bytes, 0, ByteOrder::little);
    EXPECT_TRUE(checked.ok());
    EXPECT_EQ(checked.consumed, each.bytes.size());
  }

  // A SlaveControl response with no successes and a message of length 0.
  const Members & response = response_type();
  Sample reply(response);
  const std::vector<uint8_t> bytes = from_hex("00000000"
                                              "00000000");
  ASSERT_TRUE(decode(response, bytes, 0, ByteOrder::little, reply.data()).ok());
  const auto & decoded =
    *static_cast<const brenquil_interfaces__srv__SlaveControl_Response *>(reply.data());
  EXPECT_EQ(decoded.success.size, 0u);
  // An empty message still has to own a terminated block, since users of the C struct read data as
  // a C string.
  ASSERT_NE(decoded.message.data, nullptr);
  EXPECT_STREQ(decoded.message.data, "");
}

// Deriving from codec brings in the allocator fixture, so the parameterised cases get its leak
// check too.
class MalformedInput : public codec, public ::testing::WithParamInterface<Malformed>
{
};

TEST_P(MalformedInput, FailsWithItsErrorAndCostsNoMoreThanItsSize)
{
  const Malformed & input = GetParam();
  const Members & type = input.type();
  ByteOrder order = ByteOrder::little;
  const bool header_read = read_encapsulation(input.bytes, order);
  // Rows with the error none are those whose header must be refused. They have no payload to
  // decode, so the test ends there for them.
  ASSERT_EQ(header_read, input.error != DecodeError::none);
  if (!header_read) {
    return;
  }
  // Alignment is counted from the first byte after the encapsulation, which is why the payload is
  // cut off here and decoded at offset 0.
  const std::span<const uint8_t> payload = std::span(input.bytes).subspan(kEncapsulationSize);
  Sample sample(type);
  // Taken after the sample is initialised, so only what decode leaves allocated is measured. In
  // huge_byte_count the payload is 5 bytes, so at most 25 may stay live although the count asks
  // for 4294967295: a count has to be checked against the remaining bytes before room is made for
  // it.
  const size_t live_before = test_allocator::live_bytes();
  const DecodeResult result = decode(type, payload, 0, order, sample.data());
  EXPECT_EQ(result.error, input.error) << describe(result.error);
  ASSERT_NE(result.member, nullptr);
  EXPECT_STREQ(result.member->name_, input.member);
  // A string element costs its 24-byte record and a NUL for the 5 bytes it takes at least on
  // the wire, the most record per wire byte of these types.
  EXPECT_LE(test_allocator::live_bytes() - live_before, 5 * payload.size());

  // validate has to stop at the same place for the same reason, so that its verdict can stand for
  // decode's.
  const DecodeResult checked = validate(type, payload, 0, order);
  EXPECT_EQ(checked.error, result.error);
  EXPECT_EQ(checked.consumed, result.consumed);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores, unlike the names the other tables pass to SCOPED_TRACE.
INSTANTIATE_TEST_SUITE_P(codec, MalformedInput, ::testing::ValuesIn(malformed_cases()),
  [](const auto & info) { return std::string(info.param.name); });

// Every prefix of a valid encoding fails before the end, decode and validate alike, and leaves
// a record that finalises cleanly (the fixture checks for leaks).
TEST_F(codec, EveryTruncationIsRejected)
{
  const std::vector<uint8_t> bytes = golden();
  for (size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE("first " + std::to_string(size) + " bytes");
    const std::span<const uint8_t> prefix(bytes.data(), size);
    Sample sample(kEverything);
    const DecodeResult result = decode(kEverything, prefix, 0, ByteOrder::little, sample.data());
    // Which error comes depends on where the cut falls. Two bytes end inside f32, which is
    // truncated; 77 bytes hold the length 3 of text but one of its characters, which is a length
    // beyond the payload.
    EXPECT_TRUE(
      result.error == DecodeError::truncated || result.error == DecodeError::length_beyond_payload)
      << describe(result.error);
    EXPECT_EQ(validate(kEverything, prefix, 0, ByteOrder::little).error, result.error);
  }
}

TEST_F(codec, DecodeSurvivesEveryAllocationFailure)
{
  const std::vector<uint8_t> bytes = golden();
  Sample expected(kEverything);
  fill(expected.as<Everything>());
  // The sweep calls this with a different allocation set to fail each time. Only the decode runs
  // inside point.run, so building the sample is not disturbed. The sample is destroyed at the end
  // of each call, which also shows that a half-decoded record can be finalised.
  const size_t points = sweep_allocation_failures([&](FaultPoint & point) {
    Sample sample(kEverything);
    const DecodeResult result =
      point.run([&] { return decode(kEverything, bytes, 0, ByteOrder::little, sample.data()); });
    // When no failure was delivered, decode made fewer allocations than the point asked for and
    // has to succeed in full.
    if (point.delivered()) {
      EXPECT_EQ(result.error, DecodeError::no_memory) << describe(result.error);
    } else {
      EXPECT_TRUE(result.ok());
      EXPECT_TRUE(same(sample.as<Everything>(), expected.as<Everything>()));
    }
  });
  // Strings text, wide_text, inner.name; sequences counts, flags, wide_chars, inners (and the
  // element's name), words (and its element); samples has no elements and needs no block.
  EXPECT_GE(points, 8u);
}

// A whole sample as each middleware sends one: Fast DDS with no header of its own after the
// encapsulation, Cyclone DDS with its 16-byte request header. Both refuse the same headers.
TEST_F(codec, SamplesAreCheckedBeforeTheirMembersAreRead)
{
  for (const size_t header : {size_t{0}, size_t{16}}) {
    SCOPED_TRACE("header of " + std::to_string(header) + " bytes");
    // A filler that is neither zero nor a valid boolean, so reading the middleware's header as
    // members, or overwriting it, would show.
    const std::vector<uint8_t> own(header, 0xaa);
    const auto sample = [&](const char * encapsulation, const char * members) {
      std::vector<uint8_t> bytes = from_hex(encapsulation);
      bytes.insert(bytes.end(), own.begin(), own.end());
      const std::vector<uint8_t> rest = from_hex(members);
      bytes.insert(bytes.end(), rest.begin(), rest.end());
      return bytes;
    };
    // One byte short of both headers: 3 bytes without a middleware header, 19 with the 16-byte
    // one.
    std::vector<uint8_t> cut = sample("00010000", "");
    cut.pop_back();
    const struct
    {
      const char * name;
      std::vector<uint8_t> bytes;
      DecodeError error;
      ByteOrder order;  // when the encapsulation was read
    } rows[] = {
      {"no bytes", {}, DecodeError::bad_header, ByteOrder::little},
      {"half an encapsulation", from_hex("0001"), DecodeError::bad_header, ByteOrder::little},
      {"ends inside the middleware's header", cut, DecodeError::bad_header, ByteOrder::little},
      {"parameter list", sample("00030000", "0000000005"), DecodeError::bad_header,
        ByteOrder::little},
      {"XCDR2", sample("00070000", "0000000005"), DecodeError::bad_header, ByteOrder::little},
      {"first byte set", sample("01010000", "0000000005"), DecodeError::bad_header,
        ByteOrder::little},
      {"members malformed",
        sample("00010000",
          "05000000"
          "0102"),
        DecodeError::length_beyond_payload, ByteOrder::little},
      {"members malformed, big-endian", sample("00000000", "00000000"), DecodeError::truncated,
        ByteOrder::big},
      {"little-endian, options ignored",
        sample("0001ffff",
          "02000000"
          "070809"),
        DecodeError::none, ByteOrder::little},
      {"big-endian",
        sample("00000000",
          "00000002"
          "070809"),
        DecodeError::none, ByteOrder::big},
    };
    for (const auto & row : rows) {
      SCOPED_TRACE(row.name);
      // Starts as the opposite of the expected order, so the comparison below can pass only if
      // check_sample set it. That holds for the rows with malformed members too, where the headers
      // were still read.
      ByteOrder order = row.order == ByteOrder::big ? ByteOrder::little : ByteOrder::big;
      const DecodeResult checked = check_sample(request_type(), row.bytes, header, order);
      EXPECT_EQ(checked.error, row.error) << describe(checked.error);
      if (row.error == DecodeError::bad_header) {
        continue;
      }
      EXPECT_EQ(order, row.order) << "a sample whose headers were read has its byte order";
      if (row.error != DecodeError::none) {
        continue;
      }
      // The count covers the whole sample, headers included: 4 + 16 + 7 = 27 bytes with the
      // 16-byte header. decode and validate count from the first member instead.
      EXPECT_EQ(checked.consumed, row.bytes.size());
      Request request;
      // The record lives on the stack and holds nothing valid until init has run; decoding and the
      // fini below both rely on that.
      ASSERT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__init(&request));
      const DecodeResult decoded =
        decode_sample(request_type(), row.bytes, header, order, &request);
      EXPECT_TRUE(decoded.ok()) << describe(decoded.error);
      EXPECT_EQ(decoded.consumed, checked.consumed);
      ASSERT_EQ(request.slave_ids.size, 2u);
      EXPECT_EQ(request.slave_ids.data[0], 7);
      EXPECT_EQ(request.slave_ids.data[1], 8);
      EXPECT_EQ(request.command, 9);

      // Written back, it is the little-endian sample, the middleware's header left to it.
      size_t size = 0;
      ASSERT_TRUE(sample_size(request_type(), &request, header, size));
      // Filled with the same byte as the middleware's header in the expected sample. The
      // comparison then holds only if encode_sample leaves that stretch alone and writes every
      // other byte. The output is little-endian with zero options, whichever row it was read from.
      std::vector<uint8_t> written(size, 0xaa);
      ASSERT_TRUE(encode_sample(request_type(), &request, header, written));
      EXPECT_EQ(to_hex(written),
        to_hex(sample("00010000",
          "02000000"
          "070809")));
      brenquil_interfaces__srv__SlaveControl_Request__fini(&request);
    }

    // Nothing is written into room of another size, nor sized without a record.
    size_t size = 0;
    EXPECT_FALSE(sample_size(request_type(), nullptr, header, size));
    Request empty;
    ASSERT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__init(&empty));
    ASSERT_TRUE(sample_size(request_type(), &empty, header, size));
    // An empty request has five bytes of members: a four-byte count of 0 and the command.
    EXPECT_EQ(size, kEncapsulationSize + header + 5);
    std::vector<uint8_t> room(size + 1);
    EXPECT_FALSE(encode_sample(request_type(), &empty, header, room));
    // Less room than the two headers take together, so subtracting them from the size would wrap
    // around. This has to be refused before any such subtraction.
    room.resize(header + 2);
    EXPECT_FALSE(encode_sample(request_type(), &empty, header, room));
    brenquil_interfaces__srv__SlaveControl_Request__fini(&empty);
  }

  // A header no sample could hold is refused, not wrapped around.
  Request request;
  ASSERT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__init(&request));
  const std::vector<uint8_t> bytes = from_hex("00010000"
                                              "00000000"
                                              "05");
  ByteOrder order = ByteOrder::little;
  size_t size = 0;
  // Adding the 4 bytes of encapsulation to SIZE_MAX wraps to 3, and to SIZE_MAX - 3 wraps to 0;
  // both would pass a simple check against the 9 bytes here. UINT32_MAX does not wrap in a 64-bit
  // size_t but is still far more than the sample holds, and sizing and encoding refuse it as well.
  for (const size_t header : {SIZE_MAX, SIZE_MAX - 3, size_t{UINT32_MAX}}) {
    EXPECT_EQ(check_sample(request_type(), bytes, header, order).error, DecodeError::bad_header);
    EXPECT_EQ(decode_sample(request_type(), bytes, header, order, &request).error,
      DecodeError::bad_header);
    EXPECT_FALSE(sample_size(request_type(), &request, header, size));
    std::vector<uint8_t> room(8);
    EXPECT_FALSE(encode_sample(request_type(), &request, header, room));
  }
  brenquil_interfaces__srv__SlaveControl_Request__fini(&request);
}

TEST_F(codec, ValidateAllocatesNothing)
{
  const std::vector<uint8_t> bytes = golden();
  // Resetting directly before the call leaves only validate's own allocations in the count.
  test_allocator::reset();
  EXPECT_TRUE(validate(kEverything, bytes, 0, ByteOrder::little).ok());
  EXPECT_EQ(test_allocator::allocations(), 0u);
}

}  // namespace
}  // namespace brenquil::cdr::testing
