// What the tools print must read back as the same data: through PyYAML (YAML 1.1, as ROS 2's
// tools read it), through yaml-cpp (YAML 1.2) and through the tools' own YAML input.
#include <gtest/gtest.h>

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "inspector/yaml_input.hpp"
#include "inspector/yaml_output.hpp"
#include "inspector_fixture.hpp"

namespace brenquil::inspector::testing
{
namespace
{

struct StringCase
{
  std::string text;     // the message as sent
  std::string printed;  // what the YAML must show after "message: ", or empty: not checked
  std::string read;     // what readers return, when not `text` (invalid UTF-8 cannot return)
};

// Strings a YAML reader would take for something else if they were printed plain, text that
// must stay as it is, and bytes that are not UTF-8.
const std::vector<StringCase> & string_cases()
{
  static const std::vector<StringCase> cases = {
    {"ok", "ok", ""},
    {"failed: 3, 5", "", ""},
    {"-h", "-h", ""},
    {"a b", "a b", ""},
    {"true", "\"true\"", ""},
    {"False", "", ""},
    {"off", "\"off\"", ""},
    {"On", "", ""},
    {"yes", "", ""},
    {"NO", "", ""},
    {"y", "", ""},
    {"n", "", ""},
    {"Y", "", ""},
    {"null", "", ""},
    {"~", "", ""},
    {"", "\"\"", ""},
    {"<<", "", ""},
    {"=", "", ""},
    {"123", "\"123\"", ""},
    {"0x1F", "", ""},
    {"0o7", "", ""},
    {"017", "", ""},
    {"0b101", "", ""},
    {"1_000", "", ""},
    {"-0", "", ""},
    {"+1", "", ""},
    {".inf", "", ""},
    {"-.Inf", "", ""},
    {".NaN", "", ""},
    {"1e3", "", ""},
    {"1.5", "", ""},
    {".5", "", ""},
    {"12:30", "", ""},
    {"190:20:30.15", "", ""},
    {"2001-12-14", "", ""},
    {"- x", "", ""},
    {"-", "", ""},
    {"? x", "", ""},
    {": x", "", ""},
    {"#x", "", ""},
    {"a #b", "", ""},
    {"a: b", "", ""},
    {"[1]", "", ""},
    {"{a: 1}", "", ""},
    {"&a", "", ""},
    {"*a", "", ""},
    {"!x", "", ""},
    {"|", "", ""},
    {">", "", ""},
    {"'x'", "", ""},
    {"\"x\"", "", ""},
    {"%x", "", ""},
    {"@x", "", ""},
    {"`x`", "", ""},
    {" lead", "", ""},
    {"trail ", "", ""},
    {"back\\slash", "back\\slash", ""},
    {"quote\" in", "", ""},
    {"line\nbreak", "\"line\\nbreak\"", ""},
    {"tab\there", "\"tab\\there\"", ""},
    {std::string("nul\0byte", 8), "\"nul\\0byte\"", ""},
    {"\x1b[31mred", "\"\\e[31mred\"", ""},
    {"del\x7f", "\"del\\x7f\"", ""},
    {"h\xc3\xa9llo \xe2\x9c\x93", "h\xc3\xa9llo \xe2\x9c\x93", ""},
    {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", ""},
    {"\xf0\x9f\xa4\x96", "\xf0\x9f\xa4\x96", ""},
    {"next\xc2\x85line", "\"next\\x85line\"", ""},
    {"sep\xe2\x80\xa8", "\"sep\\u2028\"", ""},
    {"\xef\xbb\xbf"
     "bom",
      "\"\\ufeffbom\"", ""},
    {"c1\xc2\x9b", "\"c1\\x9b\"", ""},
    // Not UTF-8: each such byte shown as \xNN, which a reader returns as U+00NN.
    {"h\xe9llo", "\"h\\xe9llo\"", "h\xc3\xa9llo"},
    {"\xff", "\"\\xff\"", "\xc3\xbf"},
    {"\xc0\xaf", "\"\\xc0\\xaf\"", "\xc3\x80\xc2\xaf"},
    {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\"", "\xc3\xad\xc2\xa0\xc2\x80"},
    {"cut\xe2\x9c", "\"cut\\xe2\\x9c\"", "cut\xc3\xa2\xc2\x9c"},
  };
  return cases;
}

// The YAML 1.2 core schema's null, bool, int and float forms: a plain scalar in one of them is
// not a string to a 1.2 reader.
bool core_schema_non_string(const std::string & plain)
{
  static const std::regex forms(
    "null|Null|NULL|~|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|"
    "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|"
    "\\.nan|\\.NaN|\\.NAN");
  return plain.empty() || std::regex_match(plain, forms);
}

std::string hex(const std::string & bytes)
{
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    text.push_back(digits[static_cast<unsigned char>(c) >> 4]);
    text.push_back(digits[static_cast<unsigned char>(c) & 0xf]);
  }
  return text.empty() ? "-" : text;  // an empty field would shift the line's fields
}

// Runs the PyYAML check over `lines`; empty when every line reads back as expected.
std::string pyyaml_mismatches(const std::string & lines)
{
  // One file per test process: ctest runs the tests of this program side by side.
  const std::string input =
    ::testing::TempDir() + "yaml_readback_input_" + std::to_string(getpid());
  std::ofstream(input) << lines;
  const std::string command = "python3 " BRENQUIL_YAML_READBACK " " + input + " 2>&1";
  FILE * pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return "cannot run " + command;
  }
  std::string output;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
    output.append(buffer, got);
  }
  const int status = pclose(pipe);
  std::remove(input.c_str());
  return status == 0 && output.empty() ? std::string() :
                                         "exit " + std::to_string(status) + ": " + output;
}

class YamlOutputTest : public InspectorTest
{
};

TEST_F(YamlOutputTest, EveryStringReadsBackAsItselfInYaml11AndYaml12)
{
  const MessageMembers & type = type_of(Kind::response);
  std::string python_lines;
  for (const StringCase & c : string_cases()) {
    const std::string & read = c.read.empty() ? c.text : c.read;
    DynamicMessage message(type);
    ASSERT_TRUE(message.ok());
    ASSERT_TRUE(write_string(member_named(type, "message"), message.data(), c.text));
    const std::string yaml = to_yaml(message);
    const std::string shown = yaml.substr(yaml.find("message: ") + 9);
    if (!c.printed.empty()) {
      EXPECT_EQ(shown, c.printed + "\n") << "for " << hex(c.text);
    }
    // yaml-cpp, and the YAML 1.2 core schema over what it leaves plain.
    const YAML::Node root = YAML::Load(yaml);
    EXPECT_EQ(root["message"].Scalar(), read) << yaml;
    if (root["message"].Tag() == "?") {
      EXPECT_FALSE(core_schema_non_string(root["message"].Scalar())) << yaml;
    }
    // The tools' own reader takes it back as the same message, where the bytes can return.
    if (c.read.empty()) {
      DynamicMessage back(type);
      ASSERT_TRUE(back.ok());
      const Status status = assign_from_yaml(type, back.data(), yaml);
      ASSERT_TRUE(status.ok()) << yaml << ": " << status.reason();
      EXPECT_EQ(first_difference(message, back), "") << yaml;
    }
    python_lines += "s " + hex(yaml) + " " + hex(read) + "\n";
  }
  EXPECT_EQ(pyyaml_mismatches(python_lines), "");
}

TEST_F(YamlOutputTest, FloatsReadBackAsTheSameFloats)
{
  const double cases[] = {1.0, -0.0, 0.0, 0.1, 1e20, 1e-7, -2.5e-300, 123456789.125,
    std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN()};
  std::string python_lines;
  for (const double value : cases) {
    const std::string text = yaml_float(value);
    EXPECT_NE(text.find_first_of(".n"), std::string::npos) << text;  // a 1.1 float has a point
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    std::string big_endian;
    for (int shift = 56; shift >= 0; shift -= 8) {
      big_endian.push_back(static_cast<char>((bits >> shift) & 0xff));
    }
    python_lines += "f " + hex("value: " + text + "\n") + " " + hex(big_endian) + "\n";
  }
  // float32 values print the shortest text of the float, which reads back to the same float.
  for (const float value : {0.1f, 3.4e38f, 1e-45f}) {
    const std::string text = yaml_float(value);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
  }
  EXPECT_EQ(pyyaml_mismatches(python_lines), "");
}

}  // namespace
}  // namespace brenquil::inspector::testing
