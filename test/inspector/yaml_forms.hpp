// The YAML forms a request or response is given in, shared by the tests of every parser and
// program that takes them (the inspector's request and response, the DDS tool's call): what each
// form yields, or the reason it is refused with.
#pragma once

#include <string>
#include <vector>

namespace brenquil::testing
{

// Tests pick the message type, the inspector's command and the expected heading by comparing with
// request, treating the other value as response.
enum class Message { request, response };

// One case of the table, filled by position, so the order of these members must match the rows
// below. The meaning of expected hangs on accepted: whole output to compare exactly, or just the
// first part of a reason, which lets a row stop before wording that it does not test.
struct YamlForm
{
  // Ends up in the name of a parameterised test, so it must be unique in the table and hold only
  // letters, digits and underscores. Only the pointer is kept, which string literals satisfy.
  const char * name;
  Message message;
  // A std::string and not a literal pointer, because the nesting cases build their text at run
  // time from thousands of brackets.
  std::string yaml;
  // When true, expected must be the complete printed message with its final newline, since the
  // inspector's test looks for the next section straight after it.
  bool accepted;
  // Accepted: the message printed back as YAML. Refused: the start of the reason.
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// YamlForm. Printing the name alone keeps failure messages short: nested_too_deep would otherwise
// put 50000 brackets in them.
inline void PrintTo(const YamlForm & form, std::ostream * out)
{
  *out << form.name;
}

// Reasons start with the path of the offending value, counting list elements from 0: in [1, 256]
// it is slave_ids[1] that is over 255. Accepted integers come back in decimal, so 0XfF prints as
// 255, 0o17 as 15 and 0b101 as 5, and a field that is left out prints as its empty or zero
// default. Some rows also fix which reason wins: nested_too_deep never closes its brackets, yet
// the depth must be reported and not the broken syntax.
inline const std::vector<YamlForm> & yaml_forms()
{
  // Built on the first call and kept until the program ends, so callers may hold the reference. As
  // the function is inline, all the translation units of a program share this one table. A new row
  // is picked up by every test that takes its parameters from here, so it has to hold for the bare
  // parser and for the inspector's commands alike.
  static const std::vector<YamlForm> forms = {
    {"full_request", Message::request, "{slave_ids: [1, 2, 3], command: 7}", true,
      "slave_ids: [1, 2, 3]\ncommand: 7\n"},
    {"full_response", Message::response, "{success: [true, false], message: ok}", true,
      "success: [true, false]\nmessage: ok\n"},
    {"block_style_and_extremes", Message::request, "slave_ids:\n  - 0\n  - 255\ncommand: 255\n",
      true, "slave_ids: [0, 255]\ncommand: 255\n"},
    {"missing_field_defaults", Message::request, "{command: 7}", true,
      "slave_ids: []\ncommand: 7\n"},
    {"missing_sequence_defaults", Message::response, "{message: done}", true,
      "success: []\nmessage: done\n"},
    {"empty_mapping", Message::request, "{}", true, "slave_ids: []\ncommand: 0\n"},
    {"empty_mapping_response", Message::response, "{}", true, "success: []\nmessage: \"\"\n"},
    {"booleans_in_core_schema_spellings", Message::response, "{success: [True, FALSE]}", true,
      "success: [true, false]\nmessage: \"\"\n"},
    {"integer_forms_of_yaml", Message::request,
      "{slave_ids: [0x07, 0XfF, 0o17, 0b101, +9, 0, -0], "
      "command: 0x1F}",
      true, "slave_ids: [7, 255, 15, 5, 9, 0, 0]\ncommand: 31\n"},
    {"strings_that_look_like_other_scalars", Message::response, "{message: 'off'}", true,
      "success: []\nmessage: \"off\"\n"},
    {"quoted_message", Message::response, "{message: 'a: b, c'}", true,
      "success: []\nmessage: \"a: b, c\"\n"},

    {"unknown_key", Message::request, "{slave_ids: [1], colour: red}", false,
      "unknown field 'colour' (SlaveControl_Request has slave_ids, command)"},
    {"key_of_the_other_message", Message::response, "{command: 1}", false,
      "unknown field 'command' (SlaveControl_Response has success, message)"},
    {"key_twice", Message::request, "{command: 1, command: 2}", false,
      "field 'command' given twice"},
    {"key_not_a_name", Message::request, "{[1]: 2}", false, "a key that is a list"},
    {"value_not_a_number", Message::request, "{slave_ids: [1, two]}", false,
      "slave_ids[1]: 'two' is not an integer (integers are written 7, -7, 0x07, 0o7 or 0b111)"},
    {"value_not_an_integer", Message::request, "{command: 1.5}", false,
      "command: '1.5' is not an integer"},
    // 017 is 15 to a YAML 1.1 reader (ROS 2's) and 17 to a 1.2 one: neither may be guessed.
    {"integer_with_leading_zero", Message::request, "{command: 017}", false,
      "command: '017' has a leading 0"},
    {"integer_with_underscore", Message::request, "{command: 1_0}", false,
      "command: '1_0' is not an integer (integers are written"},
    {"hex_over_range", Message::request, "{slave_ids: [0x100]}", false,
      "slave_ids[0]: '0x100' is over 255, the largest uint8"},
    {"negative_hex_for_unsigned", Message::request, "{command: -0x1}", false,
      "command: '-0x1' is under 0, the smallest uint8"},
    {"uint8_over_range", Message::request, "{slave_ids: [1, 256]}", false,
      "slave_ids[1]: '256' is over 255, the largest uint8"},
    {"uint8_under_range", Message::request, "{command: -1}", false,
      "command: '-1' is under 0, the smallest uint8"},
    {"uint8_far_over_range", Message::request, "{command: 99999999999999999999999}", false,
      "command: '99999999999999999999999' is over 255"},
    {"boolean_misspelt", Message::response, "{success: [true, yes]}", false,
      "success[1]: 'yes' is not a boolean (true or false)"},
    {"boolean_as_number", Message::response, "{success: [1]}", false,
      "success[0]: '1' is not a boolean"},
    {"quoted_number", Message::request, "{command: '7'}", false,
      "command: '7' is quoted text, not a uint8"},
    // A tag says what a YAML reader makes of the scalar: !!str 7 is text to every one of them.
    {"number_tagged_text", Message::request, "{command: !!str 7}", false,
      "command: '7' is tagged !!str, not a uint8"},
    {"number_tagged_float", Message::request, "{slave_ids: [!!float 7]}", false,
      "slave_ids[0]: '7' is tagged !!float, not a uint8"},
    {"number_tagged_local", Message::request, "{command: !cmd 7}", false,
      "command: '7' is tagged !cmd, not a uint8"},
    {"boolean_tagged_text", Message::response, "{success: [!!str true]}", false,
      "success[0]: 'true' is tagged !!str, not a bool"},
    {"number_tagged_int", Message::request, "{command: !!int 7}", true,
      "slave_ids: []\ncommand: 7\n"},
    {"list_for_a_scalar", Message::request, "{command: [7]}", false,
      "command: expected a uint8, not a list"},
    {"scalar_for_a_sequence", Message::request, "{slave_ids: 7}", false,
      "slave_ids: expected a list of uint8 such as [1, 2], not '7'"},
    {"nested_list", Message::request, "{slave_ids: [[1]]}", false,
      "slave_ids[0]: expected a uint8, not a list"},
    {"mapping_for_a_string", Message::response, "{message: {text: ok}}", false,
      "message: expected a string, not a mapping"},
    {"null_value", Message::request, "{command: }", false, "command: expected a uint8, not null"},
    {"not_a_mapping_list", Message::request, "[1, 2]", false,
      "expected a mapping of field names to values such as '{slave_ids: ...}', not a list"},
    {"not_a_mapping_scalar", Message::response, "ok", false,
      "expected a mapping of field names to values such as '{success: ...}', not 'ok'"},
    {"not_a_mapping_empty", Message::request, "", false,
      "expected a mapping of field names to values such as '{slave_ids: ...}', not null"},
    {"not_yaml", Message::request, "{slave_ids: [1, 2}", false, "not valid YAML at line 1"},
    {"two_documents", Message::request, "{command: 1}\n---\n{command: 2}\n", false,
      "more than one YAML document"},
    {"leading_comma", Message::request, ",", false, "more than one YAML document"},
    {"leading_comma_before_a_mapping", Message::request, ",{command: 1}", false,
      "more than one YAML document"},
    {"nested_too_deep", Message::request, std::string(50000, '['), false, "nested too deeply"},
    {"nested_too_deep_in_a_field", Message::request,
      "{slave_ids: " + std::string(1000, '[') + std::string(1000, ']') + "}", false,
      "nested too deeply"},
  };
  return forms;
}

}  // namespace brenquil::testing
