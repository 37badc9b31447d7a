/*
 * Turns the loaded service descriptors into text, either .srv lines or tables, by appending to one
 * string per call. It reads descriptor fields only: no message is created and no accessor is
 * called, so valid descriptors are all it needs. member_type supplies the type spelling for both
 * outputs.
 */
#include "definition.hpp"

#include "rosidl_typesupport_introspection_c/field_types.h"

namespace brenquil::inspector
{

namespace
{

// The string's bound comes before the array's: a bound of 10 on strings in a sequence bounded to 3
// adds "<=10[<=3]" to the type's name. A type number without a name comes out as "type" and the
// number.
std::string member_type(const MessageMember & member)
{
  const char * name = type_name(member.type_id_);
  std::string text = name != nullptr ? name : "type" + std::to_string(member.type_id_);
  if (member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_STRING &&
    member.string_upper_bound_ != 0)
  {
    text += "<=" + std::to_string(member.string_upper_bound_);
  }
  if (member.is_array_) {
    // An array_size_ of 0 stands for a sequence without a bound; otherwise is_upper_bound_ tells
    // "[<=4]" from the fixed "[4]".
    if (member.array_size_ == 0) {
      text += "[]";
    } else {
      text += (member.is_upper_bound_ ? "[<=" : "[") + std::to_string(member.array_size_) + "]";
    }
  }
  return text;
}

void append_fields(std::string & text, const MessageMembers & message)
{
  for (uint32_t i = 0; i < message.member_count_; ++i) {
    text += member_type(message.members_[i]) + " " + message.members_[i].name_ + "\n";
  }
}

// Joins the names of the slots that are not null, as in "size,get"; the word "none" keeps the
// table entry from ending in a blank.
std::string accessor_slots(const MessageMember & member)
{
  const std::pair<const char *, bool> slots[] = {
    {"size", member.size_function != nullptr},
    {"get_const", member.get_const_function != nullptr},
    {"get", member.get_function != nullptr},
    {"fetch", member.fetch_function != nullptr},
    {"assign", member.assign_function != nullptr},
    {"resize", member.resize_function != nullptr},
  };
  std::string text;
  for (const auto & [name, present] : slots) {
    if (present) {
      if (!text.empty()) {
        text += ',';
      }
      text += name;
    }
  }
  return text.empty() ? "none" : text;
}

void append_table(std::string & text, const MessageMembers & message)
{
  text += std::string(message.message_namespace_) + "::" + message.message_name_ + ": size_of_ " +
    std::to_string(message.size_of_) + ", member_count_ " + std::to_string(message.member_count_) +
    "\n";
  for (uint32_t i = 0; i < message.member_count_; ++i) {
    const MessageMember & member = message.members_[i];
    text += std::string("  ") + member.name_ + ": type_id_ " + std::to_string(member.type_id_) +
      " (" + member_type(member) + ")" + ", is_array_ " + (member.is_array_ ? "true" : "false") +
      ", array_size_ " + std::to_string(member.array_size_) + ", is_upper_bound_ " +
      (member.is_upper_bound_ ? "true" : "false") + ", offset_ " + std::to_string(member.offset_) +
      ", accessors " + accessor_slots(member) + "\n";
  }
}

}  // namespace

std::string srv_definition(const ServiceMembers & service)
{
  std::string text;
  append_fields(text, *service.request_members_);
  // Written even when a message has no members, since it is what separates the two halves.
  text += "---\n";
  append_fields(text, *service.response_members_);
  return text;
}

std::string descriptor_tables(const ServiceMembers & service)
{
  std::string text =
    std::string("service ") + service.service_namespace_ + "::" + service.service_name_ + "\n";
  append_table(text, *service.request_members_);
  append_table(text, *service.response_members_);
  return text;
}

}  // namespace brenquil::inspector
