/*
 * Fills a message from a YAML mapping of field names to values. assign_from_yaml() parses the
 * text, looks up each key among the members and passes the value to assign_member(), which handles
 * strings itself and sends scalars and list items through assign_element() to the text parser. The
 * type should have passed check_supported(), as names and accessors are used here without null
 * checks. Values are written as they are read and the first failure stops the work, so a failed
 * call can leave earlier fields changed; fields absent from the text are not touched.
 */
#include "yaml_input.hpp"

#include <set>
#include <sstream>
#include <string_view>
#include <string>
#include <vector>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "message.hpp"
#include "rosidl_typesupport_introspection_c/field_types.h"

namespace brenquil::inspector
{

namespace
{

// Reads a document and keeps nothing of it: enough to count the documents of a stream.
class DiscardEvents final : public YAML::EventHandler
{
public:
  // The base class declares these callbacks pure virtual, so each needs a body even to do nothing.
  void OnDocumentStart(const YAML::Mark &) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark &, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark &, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark &, const std::string &, YAML::anchor_t,
    const std::string &) override
  {
  }
  void OnSequenceStart(const YAML::Mark &, const std::string &, YAML::anchor_t,
    YAML::EmitterStyle::value) override
  {
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark &, const std::string &, YAML::anchor_t,
    YAML::EmitterStyle::value) override
  {
  }
  void OnMapEnd() override {}
};

std::string shape_name(const YAML::Node & node)
{
  // The default case also serves a root that was never loaded, so empty input is reported as null.
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Scalar: return "'" + node.Scalar() + "'";
    default: return "null";
  }
}

std::string member_names(const MessageMembers & type)
{
  std::string names;
  for (uint32_t i = 0; i < type.member_count_; ++i) {
    names += std::string(i == 0 ? "" : ", ") + type.members_[i].name_;
  }
  return names;
}

// The YAML core schema's spellings of a boolean, as the text parser takes them.
std::string_view boolean_text(std::string_view text)
{
  // Other spellings, such as yes or tRUE, pass through unchanged and are left to the text parser
  // to judge.
  if (text == "true" || text == "True" || text == "TRUE") {
    return "true";
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    return "false";
  }
  return text;
}

constexpr std::string_view kCoreTags = "tag:yaml.org,2002:";

std::string core_tag_of(uint8_t type_id)
{
  // String members never get here, since assign_member() deals with them first; the default
  // therefore stands for the integer types, byte included.
  switch (type_id) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN:
      return std::string(kCoreTags) + "bool";
    case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT:
    case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
    case rosidl_typesupport_introspection_c__ROS_TYPE_LONG_DOUBLE:
      return std::string(kCoreTags) + "float";
    default: return std::string(kCoreTags) + "int";
  }
}

// "!!str" for the core schema's tags, as they were written.
std::string short_tag(const std::string & tag)
{
  return tag.starts_with(kCoreTags) ? "!!" + tag.substr(kCoreTags.size()) : tag;
}

// One primitive value: a plain scalar. Quoted text is a string in YAML, never a number, as
// `ros2 service call` also sees it.
Status assign_element(const MessageMember & member, void * message, size_t index,
  const YAML::Node & node, const std::string & where)
{
  const char * type = type_name(member.type_id_);
  if (!node.IsScalar()) {
    return Status::fail(where + ": expected a " + type + ", not " + shape_name(node));
  }
  // yaml-cpp gives an untagged scalar the tag "!" when quoted and "?" when plain, so for a uint8
  // field 7 goes on and "7" stops here. An explicit tag is compared next: !!int 7 suits a uint8,
  // but !!int 1 is refused for a float64, whose tag is !!float.
  if (node.Tag() == "!") {
    return Status::fail(where + ": '" + node.Scalar() + "' is quoted text, not a " + type);
  }
  // An explicit tag decides what a YAML reader makes of the scalar (!!str 7 is text to all of
  // them): only the core tag of the field's own kind is taken.
  if (node.Tag() != "?" && node.Tag() != core_tag_of(member.type_id_)) {
    return Status::fail(
      where + ": '" + node.Scalar() + "' is tagged " + short_tag(node.Tag()) + ", not a " + type);
  }
  // The view points into the node's own string, which outlives its use here; boolean_text()
  // returns either that view or a literal.
  std::string_view text = node.Scalar();
  if (member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN) {
    text = boolean_text(text);
  }
  Status status = assign_primitive_from_text(member, message, index, text);
  // The parser's reason does not name the member, so the place is put in front, for example
  // "slave_ids[2]: ".
  return status.ok() ? status : Status::fail(where + ": " + status.reason());
}

Status assign_member(const MessageMember & member, void * message, const YAML::Node & value)
{
  const std::string name = member.name_;
  switch (shape_of(member)) {
    case Shape::string: {
      // A plain 7 or true is a scalar too and is stored as its text. An unquoted null or ~ is a
      // null node and is refused, while "null" in quotes is a string.
      if (!value.IsScalar()) {
        return Status::fail(name + ": expected a string, not " + shape_name(value));
      }
      const std::string & text = value.Scalar();
      // A bound of 0 means no limit. With a bound of 5, "hello" fits and "hello!" with its 6 bytes
      // is refused before anything is written.
      if (member.string_upper_bound_ != 0 && text.size() > member.string_upper_bound_) {
        return Status::fail(name + ": " + std::to_string(text.size()) +
          " characters, over the bound of " + std::to_string(member.string_upper_bound_));
      }
      return write_string(member, message, text) ?
        Status::success() :
        Status::fail(name + ": cannot allocate the string");
    }
    case Shape::scalar: return assign_element(member, message, 0, value, name);
    case Shape::sequence: break;
  }
  const char * type = type_name(member.type_id_);
  if (!value.IsSequence()) {
    return Status::fail(
      name + ": expected a list of " + type + " such as [1, 2], not " + shape_name(value));
  }
  const size_t count = value.size();
  // Checked before the resize, so a list that is too long leaves the old elements in place. With a
  // bound of 8, 8 items pass and 9 do not.
  if (member.is_upper_bound_ && count > member.array_size_) {
    return Status::fail(name + ": " + std::to_string(count) + " items, over the bound of " +
      std::to_string(member.array_size_));
  }
  // The elements must exist before assign_element() writes them by index. An empty list resizes to
  // 0 and skips the loop; a bad item at index 2 leaves the first two already written.
  if (!resize_sequence(member, message, count)) {
    return Status::fail(name + ": cannot allocate " + std::to_string(count) + " elements");
  }
  for (size_t index = 0; index < count; ++index) {
    Status status = assign_element(member, message, index, value[index],
      name + "[" + std::to_string(index) + "]");
    if (!status.ok()) {
      return status;
    }
  }
  return Status::success();
}

}  // namespace

Status assign_from_yaml(const MessageMembers & type, void * message, std::string_view text)
{
  // yaml-cpp 0.7 reads a stream that starts with ',' as an endless run of empty documents, so
  // LoadAll would grow its list until memory ran out: count at most two documents first, keeping
  // none of them, and build only the one.
  YAML::Node root;
  try {
    std::istringstream stream{std::string(text)};
    YAML::Parser parser(stream);
    DiscardEvents discard;
    size_t documents = 0;
    while (documents < 2 && parser.HandleNextDocument(discard)) {
      ++documents;
    }
    if (documents > 1) {
      return Status::fail("more than one YAML document");
    }
    // With no document at all root stays a null node, which the mapping check below turns into an
    // error.
    if (documents == 1) {
      root = YAML::Load(std::string(text));
    }
  } catch (const YAML::DeepRecursion & error) {
    // DeepRecursion derives from YAML::Exception, so its handler has to come before the general
    // one.
    return Status::fail(
      "nested too deeply (" + std::to_string(error.depth()) + " levels of lists or mappings)");
  } catch (const YAML::Exception & error) {
    // yaml-cpp counts lines and columns from 0, hence the added 1.
    return Status::fail("not valid YAML at line " + std::to_string(error.mark.line + 1) +
      ", column " + std::to_string(error.mark.column + 1) + ": " + error.msg);
  }
  if (!root.IsMap()) {
    return Status::fail("expected a mapping of field names to values such as '{" +
      std::string(type.member_count_ != 0 ? type.members_[0].name_ : "field") + ": ...}', not " +
      shape_name(root));
  }
  std::set<std::string> seen;
  for (const auto & entry : root) {
    if (!entry.first.IsScalar()) {
      return Status::fail("a key that is " + shape_name(entry.first) + ", not a field name (" +
        member_names(type) + ")");
    }
    const std::string & key = entry.first.Scalar();
    uint32_t index = 0;
    while (index < type.member_count_ && key != type.members_[index].name_) {
      ++index;
    }
    // The search ran past the last member, so no name matched.
    if (index == type.member_count_) {
      return Status::fail(
        "unknown field '" + key + "' (" + type.message_name_ + " has " + member_names(type) + ")");
    }
    // yaml-cpp keeps repeated keys as separate entries, so without this check {a: 1, a: 2} would
    // quietly end with 2. The first value has been written by the time the repeat is found.
    if (!seen.insert(key).second) {
      return Status::fail("field '" + key + "' given twice");
    }
    if (Status status = assign_member(type.members_[index], message, entry.second); !status.ok()) {
      return status;
    }
  }
  return Status::success();
}

}  // namespace brenquil::inspector
