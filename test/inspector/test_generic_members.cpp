// The codec works from the descriptors alone: a message of other member types, described here,
// shows 8-byte alignment counted from the end of the header and the bounds of sequences and
// strings, which the SlaveControl messages cannot.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "inspector/cdr.hpp"
#include "inspector/definition.hpp"
#include "inspector/hex.hpp"
#include "inspector/message.hpp"
#include "inspector_fixture.hpp"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_typesupport_introspection_c/field_types.h"

namespace brenquil::inspector::testing
{
namespace
{

// uint8 flag, float64 gain, int16[] offsets, string<=5 label, uint8[<=2] tail
struct Record
{
  uint8_t flag;
  double gain;
  rosidl_runtime_c__int16__Sequence offsets;
  rosidl_runtime_c__String label;
  rosidl_runtime_c__uint8__Sequence tail;
};

// Gives one rosidl C sequence type the untyped functions that an introspection descriptor points
// to. S, init and fini are template arguments, so each instantiation has static functions of its
// own with the plain signatures the descriptor fields need. The void pointer must be the sequence
// itself, not the message around it, and no index is checked.
template<typename S, bool (*init)(S *, size_t), void (*fini)(S *)>
struct Accessors
{
  using Element = std::remove_pointer_t<decltype(S::data)>;
  static size_t size(const void * m) { return static_cast<const S *>(m)->size; }
  static const void * get_const(const void * m, size_t i)
  {
    return &static_cast<const S *>(m)->data[i];
  }
  static void * get(void * m, size_t i) { return &static_cast<S *>(m)->data[i]; }
  static void fetch(const void * m, size_t i, void * v)
  {
    std::memcpy(v, get_const(m, i), sizeof(Element));
  }
  static void assign(void * m, size_t i, const void * v)
  {
    std::memcpy(get(m, i), v, sizeof(Element));
  }
  // Elements are not kept across a resize: the old buffer is released and a new one of n elements
  // is made. A false return means that init failed, and the sequence is then the empty one that
  // fini left.
  static bool resize(void * m, size_t n)
  {
    fini(static_cast<S *>(m));
    return init(static_cast<S *>(m), n);
  }
};

using Int16s = Accessors<rosidl_runtime_c__int16__Sequence, rosidl_runtime_c__int16__Sequence__init,
  rosidl_runtime_c__int16__Sequence__fini>;
using Bytes = Accessors<rosidl_runtime_c__uint8__Sequence, rosidl_runtime_c__uint8__Sequence__init,
  rosidl_runtime_c__uint8__Sequence__fini>;

// The empty braces matter: they zero what is not set below, so is_array_ is false and every
// accessor is null, as for a single value. A string_bound of 0 means no bound.
MessageMember plain(const char * name, uint8_t type_id, size_t offset, size_t string_bound = 0)
{
  MessageMember member{};
  member.name_ = name;
  member.type_id_ = type_id;
  member.string_upper_bound_ = string_bound;
  member.offset_ = static_cast<uint32_t>(offset);
  return member;
}

// A bound of 0 describes an unbounded sequence; a bound of 2, as for tail, sets array_size_ to 2
// and is_upper_bound_ to true. A non-zero array_size_ with is_upper_bound_ false would describe a
// fixed-size array instead.
template<typename A>
MessageMember sequence(const char * name, uint8_t type_id, size_t offset, size_t bound)
{
  MessageMember member = plain(name, type_id, offset);
  member.is_array_ = true;
  member.array_size_ = bound;
  member.is_upper_bound_ = bound != 0;
  member.size_function = A::size;
  member.get_const_function = A::get_const;
  member.get_function = A::get;
  member.fetch_function = A::fetch;
  member.assign_function = A::assign;
  member.resize_function = A::resize;
  return member;
}

// The signature returns nothing, so the results of the inits are dropped. Zeroing first leaves a
// label whose allocation failed with null data, and gives the padding inside Record a defined
// value.
void init_record(void * memory, rosidl_runtime_c__message_initialization)
{
  auto * record = static_cast<Record *>(memory);
  std::memset(record, 0, sizeof(*record));
  rosidl_runtime_c__int16__Sequence__init(&record->offsets, 0);
  rosidl_runtime_c__String__init(&record->label);
  rosidl_runtime_c__uint8__Sequence__init(&record->tail, 0);
}

// Releases the three members that own heap memory. A string or sequence added to Record needs its
// call here as well as in init_record, or its buffer leaks.
void fini_record(void * memory)
{
  auto * record = static_cast<Record *>(memory);
  rosidl_runtime_c__int16__Sequence__fini(&record->offsets);
  rosidl_runtime_c__String__fini(&record->label);
  rosidl_runtime_c__uint8__Sequence__fini(&record->tail);
}

// The tests below index this table: 2 is offsets, 3 is label and 4 is tail. A member added before
// these shifts them, and the golden bytes and fields change with it.
const MessageMember kMembers[] = {
  plain("flag", rosidl_typesupport_introspection_c__ROS_TYPE_UINT8, offsetof(Record, flag)),
  plain("gain", rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE, offsetof(Record, gain)),
  sequence<Int16s>("offsets", rosidl_typesupport_introspection_c__ROS_TYPE_INT16,
    offsetof(Record, offsets), 0),
  plain("label", rosidl_typesupport_introspection_c__ROS_TYPE_STRING, offsetof(Record, label), 5),
  sequence<Bytes>("tail", rosidl_typesupport_introspection_c__ROS_TYPE_UINT8,
    offsetof(Record, tail), 2),
};

const MessageMembers kRecord = {
  "test__msg",
  "Record",
  std::size(kMembers),
  sizeof(Record),
  kMembers,
  init_record,
  fini_record,
};

// Payload offsets (after the header): flag 0, padding to 8, gain 8, length 16, two int16 at 20,
// label length 24, "hi\0" 28, padding to 32, tail length 32, one byte 36.
// One literal per member, which clang-format would put on lines of their own.
// clang-format off
const char * kGoldenHex =
  "00010000" "01" "00000000000000" "000000000000f03f" "02000000" "ffff0200"
  "03000000" "686900" "00" "01000000" "09";
// clang-format on

const Fields kGoldenFields = {{"flag", "1"}, {"gain", "1.0"}, {"offsets", "-1,2"}, {"label", "hi"},
  {"tail", "9"}};

class GenericMembers : public AllocatorTest
{
};

// The golden bytes tell the two ways of aligning apart. The flag is byte 4 of the buffer; counted
// from the end of the header, gain needs seven bytes of padding and starts at byte 12. Counted
// from the start of the buffer, it would need three and start at byte 8.
TEST_F(GenericMembers, EightByteMembersAlignFromTheEndOfTheHeader)
{
  ASSERT_TRUE(check_supported(kRecord).ok());
  DynamicMessage message(kRecord);
  fill(message, kGoldenFields);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(encode_cdr(message, bytes).ok());
  EXPECT_EQ(to_hex(bytes), kGoldenHex);

  DynamicMessage decoded(kRecord);
  const Status status = decode_cdr(bytes, decoded);
  ASSERT_TRUE(status.ok()) << status.reason();
  EXPECT_EQ(first_difference(message, decoded), "");
  EXPECT_EQ(to_yaml(decoded), "flag: 1\ngain: 1.0\noffsets: [-1, 2]\nlabel: hi\ntail: [9]\n");
}

TEST_F(GenericMembers, BoundsAreEnforcedOnInputAndOnDecode)
{
  DynamicMessage message(kRecord);
  EXPECT_EQ(assign_from_text(kMembers[3], message.data(), "toolong").reason(),
    "7 characters, over the bound of 5");
  EXPECT_EQ(assign_from_text(kMembers[4], message.data(), "1,2,3").reason(),
    "3 items, over the bound of 2");
  EXPECT_EQ(assign_from_text(kMembers[2], message.data(), "-32769").reason(),
    "item 1: '-32769' is under -32768, the smallest int16");

  std::string three_in_tail = kGoldenHex;
  // The last 10 hex digits are the length of tail and its single byte. The new text announces
  // three bytes and supplies all three, so the refusal comes from the bound and not from
  // truncation.
  three_in_tail.replace(three_in_tail.size() - 10, 10,
    "03000000"
    "010203");
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(parse_hex(three_in_tail, bytes).ok());
  Status status = decode_cdr(bytes, message);
  EXPECT_NE(status.reason().find("tail announces 3 elements, over its bound of 2"),
    std::string::npos)
    << status.reason();

  std::string long_label = kGoldenHex;
  // The 14 digits replaced are the label's length and "hi" with its NUL. The new length 7 counts
  // the NUL, hence the 6 characters reported. The label now ends at payload offset 35, and the one
  // padding byte that follows still brings the length of tail to a multiple of 4, so only the
  // bound is violated.
  long_label.replace(long_label.find("03000000"
                                     "686900"),
    14,
    "07000000"
    "616263646566"
    "00");
  ASSERT_TRUE(parse_hex(long_label, bytes).ok());
  status = decode_cdr(bytes, message);
  EXPECT_NE(status.reason().find("label: 6 characters, over the bound of 5"), std::string::npos)
    << status.reason();
}

TEST_F(GenericMembers, DefinitionShowsTypesAndBounds)
{
  // The same type serves as request and response, so its five lines must appear on both sides of
  // the separator.
  const ServiceMembers service = {"test__srv", "Probe", &kRecord, &kRecord};
  EXPECT_EQ(srv_definition(service),
    "uint8 flag\nfloat64 gain\nint16[] offsets\nstring<=5 label\nuint8[<=2] tail\n---\n"
    "uint8 flag\nfloat64 gain\nint16[] offsets\nstring<=5 label\nuint8[<=2] tail\n");
}

TEST_F(GenericMembers, MembersTheCodecCannotHandleAreRefused)
{
  MessageMember nested = plain("pose", rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE, 0);
  MessageMember fixed =
    sequence<Bytes>("cells", rosidl_typesupport_introspection_c__ROS_TYPE_UINT8, 0, 4);
  // Clearing this flag turns the bound of 4 into a fixed size of 4, which is the case to be
  // refused.
  fixed.is_upper_bound_ = false;
  MessageMember no_resize =
    sequence<Bytes>("raw", rosidl_typesupport_introspection_c__ROS_TYPE_UINT8, 0, 0);
  no_resize.resize_function = nullptr;
  const struct
  {
    const MessageMember * member;
    const char * reason;
  } cases[] = {
    {&nested, "Record.pose: type number 18 is not handled by this tool"},
    {&fixed, "Record.cells: only sequences of primitives are handled by this tool"},
    {&no_resize,
      "Record.raw: sequence descriptor lacks its size, fetch, assign or resize function"},
  };
  for (const auto & each : cases) {
    // Each case copies kRecord and swaps in one member, so the expected reasons start with
    // "Record.". The offsets of 0 do no harm, since only the descriptor is examined and no message
    // is built from it.
    MessageMembers type = kRecord;
    type.member_count_ = 1;
    type.members_ = each.member;
    EXPECT_EQ(check_supported(type).reason(), each.reason);
  }
}

}  // namespace
}  // namespace brenquil::inspector::testing
