// The RIHS01 type hash against ROS 2's published values and against one worked out here from
// SlaveControl.srv itself, and the USER_DATA entries as both middlewares' ROS 2 layers read them.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "graph/type_hash.hpp"
#include "graph/user_data.hpp"
#include "rosidl_typesupport_introspection_c/field_types.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"

namespace
{

using brenquil::dds::MessageMembers;
using Member = rosidl_typesupport_introspection_c__MessageMember;
namespace graph = brenquil::dds::graph;

// Value-initialisation leaves the array flags false and the nested descriptor null, so a test sets
// just what it needs on top. A string bound of 0 means unbounded.
Member field(const char * name, uint8_t type, size_t string_bound = 0)
{
  Member member{};
  member.name_ = name;
  member.type_id_ = type;
  member.string_upper_bound_ = string_bound;
  return member;
}

// A descriptor of only what the hash reads.
struct Fixture
{
  // `type` points into the vector's storage and `support` points at `type`. The field list is
  // therefore complete on construction, and `members` must not be changed afterwards.
  Fixture(const char * ns, const char * name, std::vector<Member> fields)
  : members(std::move(fields))
  {
    type.message_namespace_ = ns;
    type.message_name_ = name;
    type.member_count_ = static_cast<uint32_t>(members.size());
    type.members_ = members.data();
    support.data = &type;
  }
  // A copy would keep pointers into the original. Deleting it also suppresses the implicit move.
  Fixture(const Fixture &) = delete;

  // The member returned points at this fixture's `support`, so this fixture must outlive any
  // descriptor that nests it. That is why the shared fixtures are static.
  Member nested(const char * name) const
  {
    Member member = field(name, rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE);
    member.members_ = &support;
    return member;
  }

  std::vector<Member> members;
  MessageMembers type{};
  rosidl_message_type_support_t support{};
};

const Fixture & string_message()
{
  // The descriptor's namespace form "std_msgs__msg" is described as "std_msgs/msg/String" in the
  // hashed text.
  static const Fixture fixture("std_msgs__msg", "String",
    {field("data", rosidl_typesupport_introspection_c__ROS_TYPE_STRING)});
  return fixture;
}

const Fixture & time_message()
{
  static const Fixture fixture("builtin_interfaces__msg", "Time",
    {field("sec", rosidl_typesupport_introspection_c__ROS_TYPE_INT32),
      field("nanosec", rosidl_typesupport_introspection_c__ROS_TYPE_UINT32)});
  return fixture;
}

// Picks one half of the service: true for the request descriptor, false for the response.
const MessageMembers & slave_control(bool request)
{
  const auto * service = static_cast<const rosidl_typesupport_introspection_c__ServiceMembers *>(
    rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl()
      ->data);
  return request ? *service->request_members_ : *service->response_members_;
}

// Fixed values from outside this code base: they catch a mistake that the hash built below and the
// library could share.
TEST(TypeHash, MatchesRos2sPublishedValues)
{
  EXPECT_EQ(graph::type_hash(string_message().type),
    "RIHS01_df668c740482bbd48fb39d76a70dfd4bd59db1288021743503259e948f6b1a18");
  EXPECT_EQ(graph::type_hash(time_message().type),
    "RIHS01_b106235e25a4c5ed35098aa0a61a3ee9c9b18d197f398b0e4206cea9acf9c197");
  // A nested type: Time among the referenced descriptions.
  static const Fixture header("std_msgs__msg", "Header",
    {time_message().nested("stamp"),
      field("frame_id", rosidl_typesupport_introspection_c__ROS_TYPE_STRING)});
  EXPECT_EQ(graph::type_hash(header.type),
    "RIHS01_f49fb3ae2cf070f793645ff749683ac6b06203e41c891e17701b1cb597ce6a01");
}

// SlaveControl's two halves, hashed here from the .srv text with the field type table written
// out for the types it uses, and the library's hash of the built descriptors beside it.
std::string sha256_hex(const std::string & text)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr), 1);
  std::ostringstream hex;
  for (unsigned int i = 0; i < size; ++i) {
    // The shift and the mask promote to int, so the stream prints numbers and not characters.
    // Writing each half byte separately keeps leading zeros: 0x0f gives "0f".
    hex << std::hex << (digest[i] >> 4) << (digest[i] & 15);
  }
  return hex.str();
}

// Builds the JSON text of one half and hashes its bytes. The spaces after ':' and ',' and the
// order of the keys are part of the input, so changing any of them changes the hash.
std::string hash_from_srv(const std::string & srv, const std::string & type_name)
{
  // An unbounded sequence is its element's id plus 144: "uint8[]" is 147 and "bool[]" 159.
  const std::map<std::string, int> type_ids = {{"uint8", 3}, {"uint8[]", 3 + 144}, {"bool", 15},
    {"bool[]", 15 + 144}, {"string", 17}};
  std::string json = "{\"type_description\": {\"type_name\": \"" + type_name + "\", \"fields\": [";
  std::istringstream lines(srv);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string type, name;
    // Skips blank lines and lines of a single word. A comment line of two or more words is not
    // skipped: its first word is looked up as a type and fails the test.
    if (!(words >> type >> name)) {
      continue;
    }
    const auto id = type_ids.find(type);
    EXPECT_NE(id, type_ids.end()) << "a type this table lacks: " << type;
    // ASSERT_NE needs a void function, so the failure is recorded above and the function returns
    // here before the end iterator is dereferenced.
    if (id == type_ids.end()) {
      return {};
    }
    json += std::string(first ? "" : ", ") + "{\"name\": \"" + name +
      "\", \"type\": {\"type_id\": " + std::to_string(id->second) +
      ", \"capacity\": 0, \"string_capacity\": 0, " + "\"nested_type_name\": \"\"}}";
    first = false;
  }
  // The table holds no nested types, so the list of referenced types is always empty.
  json += "]}, \"referenced_type_descriptions\": []}";
  return "RIHS01_" + sha256_hex(json);
}

TEST(TypeHash, SlaveControlsHalvesMatchTheirSrvText)
{
  std::ifstream file(BRENQUIL_SLAVE_CONTROL_SRV);
  ASSERT_TRUE(file) << BRENQUIL_SLAVE_CONTROL_SRV;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The separator is five characters with both newlines, hence the offset of 5 for the response.
  // The request's last line loses its newline, which std::getline accepts.
  const size_t separator = text.find("\n---\n");
  ASSERT_NE(separator, std::string::npos);
  const std::string request =
    hash_from_srv(text.substr(0, separator), "brenquil_interfaces/srv/SlaveControl_Request");
  const std::string response =
    hash_from_srv(text.substr(separator + 5), "brenquil_interfaces/srv/SlaveControl_Response");
  EXPECT_EQ(graph::type_hash(slave_control(true)), request);
  EXPECT_EQ(graph::type_hash(slave_control(false)), response);
  // Were the two equal, the checks above could not notice the halves being swapped.
  EXPECT_NE(request, response);
}

// Shapes SlaveControl lacks: nesting (each referenced type once, sorted by name, however deep),
// fixed arrays, bounded sequences and bounded strings.
TEST(TypeHash, DescribesNestedArraysAndBounds)
{
  // Reaches Time one level down, while Outer also names it directly as "when"; the expected text
  // must still list it once.
  static const Fixture inner("pkg__msg", "Inner",
    {time_message().nested("stamp"),
      field("label", rosidl_typesupport_introspection_c__ROS_TYPE_STRING, 8)});
  // An array size without the upper bound flag is a fixed array: id 4 + 48 = 52, capacity 3.
  Member fixed = field("grid", rosidl_typesupport_introspection_c__ROS_TYPE_INT16);
  fixed.is_array_ = true;
  fixed.array_size_ = 3;
  Member bounded = string_message().nested("names");
  bounded.is_array_ = true;
  bounded.array_size_ = 4;
  // The flag turns the size into a limit, a bounded sequence: id 1 + 96 = 97, capacity 4.
  bounded.is_upper_bound_ = true;
  Member octets = field("raw", rosidl_typesupport_introspection_c__ROS_TYPE_OCTET);
  // An array with size 0 is an unbounded sequence: id 16 + 144 = 160, capacity 0.
  octets.is_array_ = true;
  const Fixture outer("pkg__msg", "Outer",
    {inner.nested("inner"), fixed, bounded, time_message().nested("when"), octets});

  // Compares the text and not its hash, so that a failure shows which part differs.
  const std::string json = graph::type_description_json(outer.type);
  const auto fields = [](const char * type_name, const std::string & list) {
    return std::string("{\"type_name\": \"") + type_name + "\", \"fields\": [" + list + "]}";
  };
  const auto member = [](const char * name, int id, int capacity, int string_capacity,
                        const char * nested) {
    return std::string("{\"name\": \"") + name +
      "\", \"type\": {\"type_id\": " + std::to_string(id) +
      ", \"capacity\": " + std::to_string(capacity) +
      ", \"string_capacity\": " + std::to_string(string_capacity) + ", \"nested_type_name\": \"" +
      nested + "\"}}";
  };
  // Fields keep their declaration order, while the referenced types are sorted:
  // builtin_interfaces, pkg, std_msgs. The bounded string "label" has id 21 with string capacity
  // 8, where an unbounded string has id 17 and capacity 0.
  const std::string expected = "{\"type_description\": " +
    fields("pkg/msg/Outer",
      member("inner", 1, 0, 0, "pkg/msg/Inner") + ", " + member("grid", 4 + 48, 3, 0, "") + ", " +
        member("names", 1 + 96, 4, 0, "std_msgs/msg/String") + ", " +
        member("when", 1, 0, 0, "builtin_interfaces/msg/Time") + ", " +
        member("raw", 16 + 144, 0, 0, "")) +
    ", \"referenced_type_descriptions\": [" +
    fields("builtin_interfaces/msg/Time",
      member("sec", 6, 0, 0, "") + ", " + member("nanosec", 7, 0, 0, "")) +
    ", " +
    fields("pkg/msg/Inner",
      member("stamp", 1, 0, 0, "builtin_interfaces/msg/Time") + ", " +
        member("label", 21, 0, 8, "")) +
    ", " + fields("std_msgs/msg/String", member("data", 17, 0, 0, "")) + "]}";
  EXPECT_EQ(json, expected);
}

// Both a message member whose descriptor is null and a type id outside the known ones (99) make
// type_hash return an empty string.
TEST(TypeHash, RefusesANestedMemberWithoutDescriptor)
{
  const Fixture broken("pkg__msg", "Broken",
    {field("inner", rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE)});
  EXPECT_EQ(graph::type_hash(broken.type), "");
  const Fixture unknown("pkg__msg", "Unknown", {field("what", 99)});
  EXPECT_EQ(graph::type_hash(unknown.type), "");
}

TEST(UserData, WritesTheEntriesRos2Writes)
{
  using namespace std::string_literals;
  // The flag adds a trailing NUL after the last ';'. An empty enclave is written as the root, "/".
  EXPECT_EQ(graph::participant_user_data("/", false), "enclave=/;");
  // The s suffix keeps the NUL in the expected string; a plain literal would be cut at it.
  EXPECT_EQ(graph::participant_user_data("/robot/arm", true), "enclave=/robot/arm;\0"s);
  EXPECT_EQ(graph::participant_user_data("", false), "enclave=/;");
  EXPECT_EQ(graph::endpoint_user_data("serviceid", "1.2", "RIHS01_ab"),
    "serviceid=1.2;typehash=RIHS01_ab;");
  // Without a key the id entry is left out altogether, as on Fast DDS endpoints.
  EXPECT_EQ(graph::endpoint_user_data({}, {}, "RIHS01_ab"), "typehash=RIHS01_ab;");
  EXPECT_TRUE(graph::check_enclave("/robot").ok());
  EXPECT_FALSE(graph::check_enclave("/a;b").ok());
  EXPECT_FALSE(graph::check_enclave("/a\0b"s).ok());
  // The limit is 255 characters including the slash: 1 + 254 passes, 1 + 255 is refused.
  EXPECT_TRUE(graph::check_enclave("/" + std::string(254, 'a')).ok());
  EXPECT_FALSE(graph::check_enclave("/" + std::string(255, 'a')).ok());
}

TEST(UserData, ServiceAndClientIdsAreTheGuidPrefixAndCounterInHex)
{
  const std::array<uint8_t, 12> prefix = {0x01, 0x10, 0x0f, 0xab, 0x00, 0xff, 0x02, 0x03, 0x04,
    0x05, 0x06, 0x07};
  // Only the first byte is padded to two columns, so 0x01 gives " 1" while a later 0x0f gives "f".
  // The counter follows with its most significant byte first: 0x0102a0ff gives 1.2.a0.ff.
  EXPECT_EQ(graph::cyclone_endpoint_id(prefix, 0x0102a0ff),
    " 1.10.f.ab.0.ff.2.3.4.5.6.7.1.2.a0.ff");
  std::array<uint8_t, 12> wide = prefix;
  wide[0] = 0xc4;
  // A first byte of two digits fills both columns, so no space precedes it.
  EXPECT_EQ(graph::cyclone_endpoint_id(wide, 1).substr(0, 5), "c4.10");
}

// The rules the cases pin down: entries end at ';' or at the end of the data, the first '=' splits
// key from value ("future=a=b" gives "a=b"), a NUL ends the reading, the first of repeated keys
// wins, and entries without '=' or without a key are dropped.
TEST(UserData, ReadsWhatRos2NodesSendAndToleratesTheRest)
{
  using Entries = std::map<std::string, std::string>;
  const struct
  {
    const char * name;
    // A std::string, so that cases with a NUL can state their full length: "a=1;", the NUL and
    // "b=2;" make 9 bytes.
    std::string bytes;
    Entries expected;
  } cases[] = {
    {"Fast DDS participant", std::string("enclave=/;\0", 11), {{"enclave", "/"}}},
    {"Cyclone participant", "enclave=/a/b;", {{"enclave", "/a/b"}}},
    {"Jazzy Cyclone client", "clientid= 1.2.3;typehash=RIHS01_00;",
      {{"clientid", " 1.2.3"}, {"typehash", "RIHS01_00"}}},
    {"nothing at all", "", {}},
    {"unknown keys", "x=1;serviceid=7;future=a=b;",
      {{"x", "1"}, {"serviceid", "7"}, {"future", "a=b"}}},
    {"no final ';'", "enclave=/", {{"enclave", "/"}}},
    {"entries without '=' or key", "junk;=v;;k=;", {{"k", ""}}},
    {"text after a NUL", std::string("a=1;\0b=2;", 9), {{"a", "1"}}},
    {"repeated key", "a=1;a=2;", {{"a", "1"}}},
  };
  for (const auto & each : cases) {
    SCOPED_TRACE(each.name);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(each.bytes.data()),
      each.bytes.size());
    EXPECT_EQ(graph::parse_user_data(bytes), each.expected);
  }
  // Kept in a named variable because the span does not own the bytes it looks at.
  const std::string text = "serviceid=9;typehash=RIHS01_1;";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  EXPECT_EQ(graph::user_data_value(bytes, "serviceid"), "9");
  // A missing key gives no value at all, which a caller can tell apart from an empty string.
  EXPECT_EQ(graph::user_data_value(bytes, "clientid"), std::nullopt);
}

}  // namespace
