/*
 * Turns a message type's introspection descriptors into a canonical JSON text and that text into a
 * SHA-256 hash string. type_hash looks in a process-wide cache first; on a miss it asks
 * type_description_json for the text and digests it. That function walks outward from the top
 * type: append_description writes one type and reports the nested types it names, until no new
 * name turns up. An unusable descriptor anywhere in the walk yields an empty string, which
 * type_hash passes on to its caller.
 */
#include "graph/type_hash.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include <openssl/evp.h>

#include "rosidl_typesupport_introspection_c/field_types.h"

namespace brenquil::dds::graph
{

namespace
{

using MessageMember = rosidl_typesupport_introspection_c__MessageMember;

// type_description_interfaces/msg/FieldType.
enum FieldType : unsigned {
  kNested = 1,
  kInt8 = 2,
  kUint8 = 3,
  kInt16 = 4,
  kUint16 = 5,
  kInt32 = 6,
  kUint32 = 7,
  kInt64 = 8,
  kUint64 = 9,
  kFloat = 10,
  kDouble = 11,
  kLongDouble = 12,
  kChar = 13,
  kWchar = 14,
  kBoolean = 15,
  kByte = 16,
  kString = 17,
  kWstring = 18,
  kBoundedString = 21,
  kBoundedWstring = 22,
  // These last three are offsets, not ids of their own: append_description adds one of them to an
  // element id, so an unbounded sequence of nested messages is 1 + 144 = 145.
  kFixedArray = 48,
  kBoundedSequence = 96,
  kUnboundedSequence = 144,
};

// The nested type's descriptor sits behind the member's type support handle, so both pointers are
// tested. A null result makes append_description fail.
const MessageMembers * nested_members(const MessageMember & member)
{
  if (member.members_ == nullptr || member.members_->data == nullptr) {
    return nullptr;
  }
  return static_cast<const MessageMembers *>(member.members_->data);
}

// 0 for a type id the descriptors should never hold.
unsigned element_type(const MessageMember & member)
{
  switch (member.type_id_) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT: return kFloat;
    case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE: return kDouble;
    case rosidl_typesupport_introspection_c__ROS_TYPE_LONG_DOUBLE: return kLongDouble;
    case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR: return kChar;
    case rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR: return kWchar;
    case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN: return kBoolean;
    case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET: return kByte;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8: return kUint8;
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT8: return kInt8;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16: return kUint16;
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT16: return kInt16;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32: return kUint32;
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT32: return kInt32;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64: return kUint64;
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT64: return kInt64;
    case rosidl_typesupport_introspection_c__ROS_TYPE_STRING:
      // An upper bound of 0 means unbounded. The bound itself is written separately, as
      // string_capacity.
      return member.string_upper_bound_ != 0 ? kBoundedString : kString;
    case rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING:
      return member.string_upper_bound_ != 0 ? kBoundedWstring : kWstring;
    case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE: return kNested;
    default: return 0;
  }
}

// Names in the descriptors are C identifiers, but a JSON string is written escaped all the same.
void append_json_string(std::string & out, const char * text)
{
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char * c = text ? text : ""; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += *c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += *c;
    }
  }
  out += '"';
}

// One type's {"type_name": ..., "fields": [...]}; adds the types its members name to `referenced`.
bool append_description(std::string & out, const MessageMembers & type,
  std::map<std::string, const MessageMembers *> & referenced)
{
  // The spaces after ':' and ',' and the order of the keys are part of the hashed text: changing
  // one gives a different hash for every type.
  out += "{\"type_name\": ";
  append_json_string(out, ros_type_name(type).c_str());
  out += ", \"fields\": [";
  for (uint32_t i = 0; i < type.member_count_; ++i) {
    const MessageMember & member = type.members_[i];
    unsigned id = element_type(member);
    if (id == 0) {
      // `out` is left half written here, so a caller has to discard it when the result is false.
      return false;
    }
    std::string nested_name;
    if (id == kNested) {
      const MessageMembers * nested = nested_members(member);
      if (nested == nullptr) {
        return false;
      }
      nested_name = ros_type_name(*nested);
      // emplace keeps the entry already there when several members share a type.
      referenced.emplace(nested_name, nested);
    }
    size_t capacity = 0;
    if (member.is_array_) {
      // Bounded sequences and fixed arrays both keep their size in array_size_, so the flag has to
      // be tested first. With int32 (6): a bound of 5 gives id 102 and capacity 5, a fixed array
      // of 5 gives 54 and 5, an unbounded sequence gives 150 and 0.
      if (member.is_upper_bound_) {
        id += kBoundedSequence;
        capacity = member.array_size_;
      } else if (member.array_size_ != 0) {
        id += kFixedArray;
        capacity = member.array_size_;
      } else {
        id += kUnboundedSequence;
      }
    }
    if (i != 0) {
      out += ", ";
    }
    out += "{\"name\": ";
    append_json_string(out, member.name_);
    out += ", \"type\": {\"type_id\": " + std::to_string(id) +
      ", \"capacity\": " + std::to_string(capacity) +
      ", \"string_capacity\": " + std::to_string(member.string_upper_bound_) +
      ", \"nested_type_name\": ";
    append_json_string(out, nested_name.c_str());
    out += "}}";
  }
  out += "]}";
  return true;
}

}  // namespace

std::string ros_type_name(const MessageMembers & type)
{
  std::string name = joined_namespace(type, "/");
  name += '/';
  // A null message name leaves the result ending in '/'.
  name += type.message_name_ ? type.message_name_ : "";
  return name;
}

std::string type_description_json(const MessageMembers & type)
{
  std::string out = "{\"type_description\": ";
  std::map<std::string, const MessageMembers *> referenced;
  if (!append_description(out, type, referenced)) {
    return {};
  }
  // Every type reached from the top one, each once, in the order of their names (std::map's).
  std::map<std::string, const MessageMembers *> described;
  while (!referenced.empty()) {
    // Taking the node out before it is described lets append_description add to `referenced`
    // meanwhile. A name may come back after it was described, and the check below drops it, so the
    // loop ends once no new names appear.
    auto next = referenced.extract(referenced.begin());
    if (described.count(next.key()) != 0) {
      continue;
    }
    // This pass only collects references and proves that each descriptor is usable. Its text is
    // thrown away because types are found in the order of the walk, not in the final order.
    std::string ignored;
    if (!append_description(ignored, *next.mapped(), referenced)) {
      return {};
    }
    described.insert(std::move(next));
  }
  out += ", \"referenced_type_descriptions\": [";
  bool first = true;
  for (const auto & [name, members] : described) {
    if (!first) {
      out += ", ";
    }
    first = false;
    std::map<std::string, const MessageMembers *> ignored;
    // The result can be ignored: the same descriptor was already described successfully in the
    // loop above.
    append_description(out, *members, ignored);
  }
  out += "]}";
  return out;
}

std::string type_hash(const MessageMembers & type)
{
  static std::mutex mutex;
  static std::unordered_map<const MessageMembers *, std::string> known;
  // Held through the computation too, so threads asking for the same new type at once compute it
  // one after the other, the later ones finding it in the cache.
  std::lock_guard<std::mutex> lock(mutex);
  // The key is the descriptor's address, not its content: a descriptor has to stay unchanged at
  // its address for the life of the process, or a stale hash is returned.
  if (const auto found = known.find(&type); found != known.end()) {
    return found->second;
  }
  const std::string json = type_description_json(type);
  if (json.empty()) {
    return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(json.data(), json.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != 32)
  {
    return {};  // not remembered: a failing digest (no memory) may work the next time
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hash = "RIHS01_";
  for (unsigned int i = 0; i < size; ++i) {
    hash += kHex[digest[i] >> 4];
    hash += kHex[digest[i] & 15];
  }
  known.emplace(&type, hash);
  return hash;
}

}  // namespace brenquil::dds::graph
