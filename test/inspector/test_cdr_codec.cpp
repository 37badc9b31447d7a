// CDR encoding and decoding through the descriptors, against byte strings worked out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brenquil_interfaces/srv/detail/slave_control__functions.h"
#include "inspector/cdr.hpp"
#include "inspector/hex.hpp"
#include "inspector_fixture.hpp"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "test_allocator.hpp"

namespace brenquil::inspector::testing
{
namespace
{

// Builds the command-line form of a uint8 list. The values wrap at 256 to stay in range, so a
// count of 300 gives 0 to 255 and then 0 to 43.
std::string many_ids_text(size_t count)
{
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += (i == 0 ? "" : ",") + std::to_string(i % 256);
  }
  return text;
}

// The same wrapping sequence as many_ids_text(), as hex. The two must keep the same rule, because
// the three_hundred_ids case uses one for its field and the other for its expected bytes.
std::string many_ids_hex(size_t count)
{
  std::vector<uint8_t> ids;
  for (size_t i = 0; i < count; ++i) {
    ids.push_back(static_cast<uint8_t>(i % 256));
  }
  return to_hex(ids);
}

struct GoldenCase
{
  const char * name;
  Kind kind;
  Fields fields;
  std::string hex;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoldenCase. It makes a failing case show its name instead of a dump of the struct.
void PrintTo(const GoldenCase & value, std::ostream * out)
{
  *out << value.name;
}

// Header 00 01 00 00 (plain CDR, little-endian), then the members. Alignment counts from the
// end of the header: a uint32 length always starts at a multiple of four past it.
const std::vector<GoldenCase> & golden_cases()
// One literal per member, which clang-format would put on lines of their own.
// clang-format off
{
  // Order matters: tests below take the cases at index 1, at index 2 and at the back, so a new
  // case belongs between those, after index 2 and before the last. The lengths are little-endian,
  // so 300, which is 0x012c, reads 2c010000. A string's length counts its NUL, which is why the
  // empty response still carries length 1 and one zero byte. Three booleans end 7 bytes past the
  // header, so one byte of padding brings the next length to 8.
  static const std::vector<GoldenCase> cases = {
    {"empty_request", Kind::request, {},
      "00010000" "00000000" "00"},
    {"three_ids_command_7", Kind::request, {{"slave_ids", "1,2,3"}, {"command", "7"}},
      "00010000" "03000000" "010203" "07"},
    {"two_booleans_and_ok", Kind::response, {{"success", "true,false"}, {"message", "ok"}},
      // two bools, two bytes of padding, then length 3 ("ok" and its NUL)
      "00010000" "02000000" "0100" "0000" "03000000" "6f6b00"},
    {"empty_response", Kind::response, {},
      "00010000" "00000000" "01000000" "00"},
    {"three_booleans_pad_one", Kind::response, {{"success", "false,true,true"}, {"message", "a"}},
      "00010000" "03000000" "000101" "00" "02000000" "6100"},
    {"three_hundred_ids", Kind::request, {{"slave_ids", many_ids_text(300)}, {"command", "255"}},
      "00010000" "2c010000" + many_ids_hex(300) + "ff"},
  };
  // clang-format on
  return cases;
}

// Every golden case runs through both tests below, one for each direction, so an encoder and a
// decoder that share the same mistake cannot hide it from the fixed bytes.
class GoldenCdr : public InspectorTest, public ::testing::WithParamInterface<GoldenCase>
{
};

TEST_P(GoldenCdr, EncodesToTheHandWorkedBytes)
{
  const GoldenCase & golden = GetParam();
  DynamicMessage message(type_of(golden.kind));
  ASSERT_TRUE(message.ok());
  fill(message, golden.fields);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(encode_cdr(message, bytes).ok());
  EXPECT_EQ(to_hex(bytes), golden.hex);
}

TEST_P(GoldenCdr, DecodesTheHandWorkedBytesToTheSameMessage)
{
  const GoldenCase & golden = GetParam();
  DynamicMessage expected(type_of(golden.kind));
  DynamicMessage decoded(type_of(golden.kind));
  ASSERT_TRUE(expected.ok() && decoded.ok());
  fill(expected, golden.fields);
  std::vector<uint8_t> bytes;
  // Starts from the written bytes, not from encode_cdr() output, so this direction does not depend
  // on the encoder.
  ASSERT_TRUE(parse_hex(golden.hex, bytes).ok());
  const Status status = decode_cdr(bytes, decoded);
  ASSERT_TRUE(status.ok()) << status.reason();
  EXPECT_EQ(first_difference(expected, decoded), "");
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Messages, GoldenCdr, ::testing::ValuesIn(golden_cases()),
  [](const auto & info) { return std::string(info.param.name); });

// The message library's own comparison sees the decoded record as the one it would build.
TEST_F(InspectorTest, DecodedRequestIsEqualByTheMessageLibrary)
{
  // Built with the generated functions alone, without fill() or DynamicMessage, so the comparison
  // does not rest on the inspector's own code for its expected value.
  brenquil_interfaces__srv__SlaveControl_Request reference;
  ASSERT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__init(&reference));
  ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&reference.slave_ids, 300));
  for (size_t i = 0; i < 300; ++i) {
    reference.slave_ids.data[i] = static_cast<uint8_t>(i % 256);
  }
  reference.command = 255;

  DynamicMessage decoded(type_of(Kind::request));
  std::vector<uint8_t> bytes;
  // Relies on three_hundred_ids being the last golden case; its ids and command 255 are what the
  // reference was given above.
  ASSERT_TRUE(parse_hex(golden_cases().back().hex, bytes).ok());
  ASSERT_TRUE(decode_cdr(bytes, decoded).ok());
  EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__are_equal(&reference,
    static_cast<const brenquil_interfaces__srv__SlaveControl_Request *>(decoded.data())));
  // Flips the lowest bit of the last id, 299 % 256 = 43, to 42. The comparison must now fail,
  // which shows that it reaches the end of the sequence and that the match above was not vacuous.
  reference.slave_ids.data[299] ^= 1;
  EXPECT_FALSE(brenquil_interfaces__srv__SlaveControl_Request__are_equal(&reference,
    static_cast<const brenquil_interfaces__srv__SlaveControl_Request *>(decoded.data())));
  // The reference is a plain C struct with no destructor, so its sequence has to be released by
  // hand.
  brenquil_interfaces__srv__SlaveControl_Request__fini(&reference);
}

TEST_F(InspectorTest, DecodedResponseIsEqualByTheMessageLibrary)
{
  brenquil_interfaces__srv__SlaveControl_Response reference;
  ASSERT_TRUE(brenquil_interfaces__srv__SlaveControl_Response__init(&reference));
  ASSERT_TRUE(rosidl_runtime_c__boolean__Sequence__init(&reference.success, 2));
  reference.success.data[0] = true;
  reference.success.data[1] = false;
  ASSERT_TRUE(rosidl_runtime_c__String__assign(&reference.message, "ok"));

  DynamicMessage decoded(type_of(Kind::response));
  std::vector<uint8_t> bytes;
  // Index 2 is two_booleans_and_ok, whose values the reference repeats.
  ASSERT_TRUE(parse_hex(golden_cases()[2].hex, bytes).ok());
  ASSERT_TRUE(decode_cdr(bytes, decoded).ok());
  EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Response__are_equal(&reference,
    static_cast<const brenquil_interfaces__srv__SlaveControl_Response *>(decoded.data())));
  brenquil_interfaces__srv__SlaveControl_Response__fini(&reference);
}

// Big-endian plain CDR (00 00) is read as well: lengths are swapped, bytes are not.
TEST_F(InspectorTest, DecodesBigEndianCdr)
{
  DynamicMessage expected(type_of(Kind::response));
  DynamicMessage decoded(type_of(Kind::response));
  // The same response as the little-endian two_booleans_and_ok case. Byte order does not change
  // alignment, so the two padding bytes after the booleans stay where they were.
  fill(expected, {{"success", "true,false"}, {"message", "ok"}});
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(parse_hex("00000000"
                        "00000002"
                        "0100"
                        "0000"
                        "00000003"
                        "6f6b00",
    bytes)
                .ok());
  ASSERT_TRUE(decode_cdr(bytes, decoded).ok());
  EXPECT_EQ(first_difference(expected, decoded), "");
}

// A writer may pad the payload to a multiple of four with zero bytes.
TEST_F(InspectorTest, AcceptsTrailingZeroPadding)
{
  // The request at index 1 is 12 bytes long, so these make 13, 14 and 15: up to three zero bytes
  // pass even though the payload was already a multiple of four. The rejections below cover the
  // other side, a single nonzero byte and five extra bytes.
  for (const char * padding : {"00", "0000", "000000"}) {
    DynamicMessage decoded(type_of(Kind::request));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(parse_hex(std::string(golden_cases()[1].hex) + padding, bytes).ok());
    const Status status = decode_cdr(bytes, decoded);
    EXPECT_TRUE(status.ok()) << padding << ": " << status.reason();
  }
}

// Offsets in the expected reasons count from the start of the buffer, header included, unlike
// alignment. In boolean_not_0_or_1 the header and the length take 8 bytes, so success[1] is at
// offset 9. In no_string_length one boolean and three bytes of padding follow them, so the missing
// length would start at offset 12.
struct Rejection
{
  const char * name;
  Kind kind;
  const char * hex;
  const char * reason;  // a part of the reason that must appear
};

void PrintTo(const Rejection & value, std::ostream * out)
{
  *out << value.name;
}

class RejectedCdr : public InspectorTest, public ::testing::WithParamInterface<Rejection>
{
};

TEST_P(RejectedCdr, FailsWithItsReason)
{
  const Rejection & rejection = GetParam();
  DynamicMessage message(type_of(rejection.kind));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(parse_hex(rejection.hex, bytes).ok());
  const Status status = decode_cdr(bytes, message);
  ASSERT_FALSE(status.ok());
  // Matches a fragment, so the wording around it may change, but a buffer rejected for a different
  // reason still fails the test.
  EXPECT_NE(status.reason().find(rejection.reason), std::string::npos) << status.reason();
}
// One literal per member, which clang-format would put on lines of their own.
// clang-format off

INSTANTIATE_TEST_SUITE_P(
  Bytes, RejectedCdr, ::testing::Values(
    Rejection{"no_bytes", Kind::request, "", "shorter than the 4-byte encapsulation header"},
    Rejection{"half_header", Kind::request, "0001", "shorter than the 4-byte"},
    Rejection{"parameter_list", Kind::request, "00030000" "00000000" "00", "not plain CDR"},
    Rejection{"xcdr2", Kind::request, "00070000" "00000000" "00", "not plain CDR"},
    Rejection{"no_length", Kind::request, "00010000" "0000", "the length of slave_ids needs 4"},
    Rejection{"length_past_end", Kind::request, "00010000" "04000000" "010203",
      "slave_ids announces 4 elements at offset 4 but only 3 bytes remain"},
    Rejection{"huge_length", Kind::request, "00010000" "ffffffff" "07",
      "slave_ids announces 4294967295 elements"},
    Rejection{"no_command", Kind::request, "00010000" "01000000" "05", "command needs 1 bytes"},
    Rejection{"left_over", Kind::request, "00010000" "00000000" "07" "0102030405",
      "5 bytes left over"},
    Rejection{"nonzero_padding_left_over", Kind::request, "00010000" "00000000" "07" "01",
      "1 bytes left over"},
    Rejection{"boolean_not_0_or_1", Kind::response, "00010000" "02000000" "0102",
      "success[1]: byte 2 at offset 9 is not a boolean"},
    Rejection{"string_length_past_end", Kind::response, "00010000" "00000000" "09000000" "6f6b00",
      "message announces 9 bytes at offset 8 but only 3 remain"},
    Rejection{"string_without_nul", Kind::response, "00010000" "00000000" "02000000" "6f6b",
      "does not end in NUL"},
    Rejection{"no_string_length", Kind::response, "00010000" "01000000" "01" "000000",
      "the length of message needs 4 bytes at offset 12, 0 remain"}),
  [](const auto & info) {return std::string(info.param.name);});

// clang-format on
// A buffer that announces more elements than it holds must not cost an allocation of that size.
TEST_F(InspectorTest, AnnouncedLengthIsCheckedBeforeAnyResize)
{
  DynamicMessage message(type_of(Kind::request));
  std::vector<uint8_t> bytes;
  // The length ffffff7f is 2147483647 in little-endian order, with only two bytes behind it.
  ASSERT_TRUE(parse_hex("00010000"
                        "ffffff7f"
                        "0102",
    bytes)
                .ok());
  // Reset only once the message and the buffer exist, so that the count covers decode_cdr() alone.
  test_allocator::reset();
  EXPECT_FALSE(decode_cdr(bytes, message).ok());
  EXPECT_EQ(test_allocator::allocations(), 0u);
}

// Each allocation of a decode fails in turn: the decoder reports it and nothing leaks.
TEST_F(InspectorTest, DecodeSurvivesEveryAllocationFailure)
{
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(parse_hex(golden_cases()[2].hex, bytes).ok());
  // The number of allocations is not fixed here: k rises until a decode finishes before reaching
  // its k-th allocation, and that run must succeed.
  for (size_t k = 1;; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    // A new message for each round, so no round starts from what a failed decode left behind. It
    // is made before the failure is armed, which keeps its own allocations out of the count.
    DynamicMessage message(type_of(Kind::response));
    ASSERT_TRUE(message.ok());
    test_allocator::fail_nth(k);
    const Status status = decode_cdr(bytes, message);
    if (!test_allocator::failure_delivered()) {
      EXPECT_TRUE(status.ok()) << status.reason();
      // Guards against a sweep that tested nothing: stopping at k = 3 or later means that at least
      // the first and second allocations were made to fail.
      EXPECT_GT(k, 2u) << "decoding a response allocates its sequence and its string";
      break;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.reason().find("cannot allocate"), std::string::npos) << status.reason();
  }
}

}  // namespace
}  // namespace brenquil::inspector::testing
