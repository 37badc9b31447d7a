// The command line: its output for good input, and one line on stderr with a distinct exit code
// for each kind of bad input, with nothing leaked on any path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "child_process.hpp"
#include "inspector/cdr.hpp"
#include "inspector/cli.hpp"
#include "inspector/hex.hpp"
#include "inspector/input.hpp"
#include "inspector/message.hpp"
#include "inspector_fixture.hpp"

namespace brenquil::inspector::testing
{
namespace
{

// What one run left behind. Runs inside the test process and runs of the built tool both return
// it, so the same checks apply to either.
struct Outcome
{
  int code;
  std::string out;
  std::string err;
};

// Calls the command line as a function, in this process, so that a failure armed in test_allocator
// reaches it. The views point into args, which must outlive the call, and standard input is empty.
Outcome run_in_process(const std::vector<std::string> & args)
{
  std::vector<std::string_view> views(args.begin(), args.end());
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  const int code = run_inspector(views, in, out, err);
  return Outcome{code, out.str(), err.str()};
}

// Puts the option in front of the command, so whatever a test appends or leaves incomplete at the
// end keeps its meaning.
std::vector<std::string> with_library(std::vector<std::string> args)
{
  args.insert(args.begin(), {"--library", BRENQUIL_INTROSPECTION_LIBRARY});
  return args;
}

// One row of the table of rejected command lines. The message is only the start of what follows
// the program name, so a case may leave out a long or variable ending.
struct BadInput
{
  const char * name;
  std::vector<std::string> args;  // --library of the build tree is put in front unless given
  int code;
  std::string message;
};

// GoogleTest finds this function by its name and uses it to print the parameter; without it,
// failures would show the struct as raw bytes.
void PrintTo(const BadInput & value, std::ostream * out)
{
  *out << value.name;
}

const std::string kProgram = "brenquil_interfaces_inspect: ";

class RejectedCommandLine : public InspectorTest, public ::testing::WithParamInterface<BadInput>
{
};

TEST_P(RejectedCommandLine, PrintsOneLineAndExitsWithItsCode)
{
  const BadInput & input = GetParam();
  // A case that starts with its own --library must not get a second one: the tool would answer
  // "option --library given twice" and hide the error under test.
  const bool own_library = !input.args.empty() && input.args.front() == "--library";
  const Outcome run = run_in_process(own_library ? input.args : with_library(input.args));
  EXPECT_EQ(run.code, input.code);
  EXPECT_EQ(run.out, "");
  // rfind with position 0 can match only at the start, so this is a prefix test that does not
  // search the rest of the text.
  EXPECT_EQ(run.err.rfind(kProgram + input.message, 0), 0u) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  // The range stops before the last character, which is the newline that ends the line. Anything
  // else outside 0x20 to 0x7e fails, so escape sequences, DEL and bytes of 0x80 and above must
  // have been written as escapes.
  EXPECT_TRUE(std::all_of(run.err.begin(), run.err.end() - 1,
    [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
    }))
    << "a byte of the input reached stderr unescaped: " << run.err;
}

// The name ends up in the test's name, so it must be unique and hold only letters, digits and
// underscores. Offsets in the expected texts count from the end of the header, while characters of
// hex count from 1. In string_longer_than_rest, four bytes of an empty success and four of the
// length 255 put the text at offset 8, where only 6f 6b 00 remain. A missing input file gives
// kExitBadBytes, but "@" without a name is a usage error.
INSTANTIATE_TEST_SUITE_P(Cases, RejectedCommandLine,
  ::testing::Values(
    BadInput{"no_command", {}, kExitUsage, "missing command (show, request or response)"},
    BadInput{"unknown_command", {"publish"}, kExitUsage,
      "unknown command 'publish' (expected show, request or response)"},
    BadInput{"unknown_field_option", {"request", "--colour", "red"}, kExitUsage,
      "unknown option '--colour' for request (fields: --slave-ids, --command; or --decode, "
      "--decode-raw, or YAML)"},
    BadInput{"field_of_the_other_message", {"response", "--command", "1"}, kExitUsage,
      "unknown option '--command' for response (fields: --success, --message; or --decode"},
    BadInput{"unknown_show_option", {"show", "--colour"}, kExitUsage,
      "unknown option '--colour' for show"},
    BadInput{"short_option", {"show", "-v"}, kExitUsage, "unknown option '-v'"},
    BadInput{"stray_argument", {"request", "{}", "7"}, kExitUsage, "unexpected argument '7'"},
    BadInput{"option_without_value", {"request", "--command"}, kExitUsage,
      "option --command needs a value"},
    BadInput{"option_twice", {"request", "--command", "1", "--command=2"}, kExitUsage,
      "option --command given twice"},
    BadInput{"slave_id_not_a_number", {"request", "--slave-ids", "1,two,3"}, kExitUsage,
      "--slave-ids: item 2: 'two' is not an integer"},
    BadInput{"slave_id_with_junk", {"request", "--slave-ids", "1,2x"}, kExitUsage,
      "--slave-ids: item 2: '2x' is not an integer"},
    BadInput{"slave_id_over_255", {"request", "--slave-ids", "1,256"}, kExitUsage,
      "--slave-ids: item 2: '256' is over 255, the largest uint8"},
    BadInput{"slave_id_far_over", {"request", "--slave-ids", "99999999999999999999999"}, kExitUsage,
      "--slave-ids: item 1: '99999999999999999999999' is over 255"},
    BadInput{"negative_command", {"request", "--command", "-1"}, kExitUsage,
      "--command: '-1' is under 0, the smallest uint8"},
    BadInput{"empty_command", {"request", "--command", ""}, kExitUsage,
      "--command: '' is not an integer"},
    BadInput{"boolean_misspelt", {"response", "--success", "true,ture"}, kExitUsage,
      "--success: item 2: 'ture' is not a boolean (true or false)"},
    BadInput{"boolean_list_gap", {"response", "--success", "true,,false"}, kExitUsage,
      "--success: item 2: '' is not a boolean"},
    BadInput{"boolean_list_trailing_comma", {"response", "--success", "true,"}, kExitUsage,
      "--success: item 2: '' is not a boolean"},
    BadInput{"library_missing", {"--library", "/nonexistent/libnothing.so", "show"}, kExitLibrary,
      "cannot load /nonexistent/libnothing.so: /nonexistent/libnothing.so: cannot open shared "
      "object file: No such file or directory"},
    BadInput{"library_without_the_getter", {"--library", BRENQUIL_MESSAGE_LIBRARY, "show"},
      kExitLibrary,
      std::string("missing symbol: ") + BRENQUIL_MESSAGE_LIBRARY +
        ": undefined symbol: " + kServiceGetter},
    BadInput{"hex_not_hex", {"request", "--decode", "0001zz00"}, kExitBadBytes,
      "--decode: 'zz' at character 5 is not a hex byte"},
    BadInput{"hex_odd", {"request", "--decode", "00010"}, kExitBadBytes,
      "--decode: odd number of hex digits"},
    BadInput{"hex_truncated", {"request", "--decode", "0001000003000000"}, kExitBadBytes,
      "--decode: slave_ids announces 3 elements at offset 4 but only 0 bytes remain"},
    BadInput{"hex_truncated_header", {"response", "--decode", "00"}, kExitBadBytes,
      "--decode: truncated: 1 bytes, shorter than the 4-byte encapsulation header"},
    BadInput{"string_longer_than_rest", {"response", "--decode", "0001000000000000ff0000006f6b00"},
      kExitBadBytes, "--decode: message announces 255 bytes at offset 8 but only 3 remain"},
    BadInput{"decode_with_fields", {"request", "--decode", "000100000000000000", "--command", "1"},
      kExitUsage, "--decode takes no field options"},
    BadInput{"decode_with_yaml", {"request", "{}", "--decode", "000100000000000000"}, kExitUsage,
      "--decode takes no field options and no YAML"},
    BadInput{"yaml_with_fields", {"request", "{command: 1}", "--slave-ids", "1"}, kExitUsage,
      "YAML and field options exclude each other"},
    BadInput{"decode_twice", {"request", "--decode", "00", "--decode=01"}, kExitUsage,
      "option --decode given twice"},
    BadInput{"decode_and_decode_raw", {"request", "--decode", "00", "--decode-raw", "-"},
      kExitUsage, "--decode and --decode-raw exclude each other"},
    BadInput{"library_twice",
      {"--library", BRENQUIL_INTROSPECTION_LIBRARY, "show", "--library",
        BRENQUIL_INTROSPECTION_LIBRARY},
      kExitUsage, "option --library given twice"},
    BadInput{"verbose_twice", {"show", "--verbose", "--verbose"}, kExitUsage,
      "option --verbose given twice"},
    BadInput{"option_before_the_command", {"--verbose", "show"}, kExitUsage,
      "option --verbose before the command"},
    BadInput{"decode_file_missing", {"request", "--decode", "@/nonexistent/request.hex"},
      kExitBadBytes, "--decode: cannot open /nonexistent/request.hex: No such file or directory"},
    BadInput{"decode_at_without_file", {"request", "--decode", "@"}, kExitUsage,
      "--decode @ names no file"},
    BadInput{"decode_raw_directory", {"request", "--decode-raw", "/"}, kExitBadBytes,
      "--decode-raw: cannot read /: Is a directory"},
    BadInput{"decode_raw_truncated", {"request", "--decode-raw", "/dev/null"}, kExitBadBytes,
      "--decode-raw: truncated: 0 bytes"},
    // Bytes of the input are shown escaped: none of them may reach the terminal as it is.
    BadInput{"escaped_hex", {"request", "--decode", "00\x1b[2J"}, kExitBadBytes,
      "--decode: '\\x1b[' at character 3 is not a hex byte"},
    BadInput{"escaped_command", {"\x1b]0;owned\x07"}, kExitUsage,
      "unknown command '\\x1b]0;owned\\x07'"},
    BadInput{"escaped_option", {"request", "--\r\n--fake", "1"}, kExitUsage,
      "unknown option '--\\r\\n--fake' for request"},
    BadInput{"escaped_yaml_key", {"request", "{\"a\\nb\\u0007\": 1}"}, kExitUsage,
      "YAML: unknown field 'a\\nb\\x07'"},
    BadInput{"escaped_library", {"--library", "/nonexistent/\x7f\xff.so", "show"}, kExitLibrary,
      "cannot load /nonexistent/\\x7f\\xff.so"},
    BadInput{"escaped_backslash", {"request", "--command", "\\x41"}, kExitUsage,
      "--command: '\\\\x41' is not an integer"}),
  [](const auto & info) { return std::string(info.param.name); });

TEST_F(InspectorTest, ShowPrintsTheDefinitionFromTheDescriptors)
{
  const Outcome run = run_in_process(with_library({"show"}));
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_EQ(run.out, "uint8[] slave_ids\nuint8 command\n---\nbool[] success\nstring message\n");
}

TEST_F(InspectorTest, ShowVerbosePrintsTheDescriptorTables)
{
  const Outcome run = run_in_process(with_library({"show", "--verbose"}));
  ASSERT_EQ(run.code, kExitOk) << run.err;
  // Sizes and offsets in memory depend on the platform's ABI, so they are read from the
  // descriptors instead of being written as numbers. The offset 0 of slave_ids is fixed, as it is
  // the first member.
  const std::string command_offset =
    std::to_string(member_named(type_of(Kind::request), "command").offset_);
  for (const std::string & line :
    {std::string("brenquil_interfaces__srv::SlaveControl_Request: size_of_ ") +
        std::to_string(type_of(Kind::request).size_of_) + ", member_count_ 2\n",
      std::string(
        "  slave_ids: type_id_ 8 (uint8[]), is_array_ true, array_size_ 0, "
        "is_upper_bound_ false, offset_ 0, accessors size,get_const,get,fetch,assign,resize\n"),
      "  command: type_id_ 8 (uint8), is_array_ false, array_size_ 0, is_upper_bound_ false, "
      "offset_ " +
        command_offset + ", accessors none\n",
      std::string("  message: type_id_ 16 (string), is_array_ false"),
      std::string("SlaveControl_Response: size_of_ ") +
        std::to_string(type_of(Kind::response).size_of_)})
  {
    // Each line is searched for on its own, so the order of the lines is not checked. The texts
    // that end without a newline leave the rest of their line open.
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\nin:\n" << run.out;
  }
}

// The 12 bytes are 4 of header, 4 of the count 3, the three ids and the command. A uint8 needs no
// alignment, so there is no padding.
TEST_F(InspectorTest, RequestPrintsYamlHexAndTheRoundTrip)
{
  const Outcome run =
    run_in_process(with_library({"request", "--slave-ids", "1,2,3", "--command", "7"}));
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
    "SlaveControl_Request as YAML:\n"
    "slave_ids: [1, 2, 3]\n"
    "command: 7\n"
    "CDR (12 bytes): 000100000300000001020307\n"
    "round trip: held (decoded message equals the original member by member)\n");
}

// A value is taken as it stands: the "-h" after --message is the text of the message and not a
// request for help. Spaces around list items are dropped.
TEST_F(InspectorTest, ListsTakeSpacesAndValuesMayStartWithADash)
{
  const Outcome run =
    run_in_process(with_library({"response", "--success", " true , false", "--message", "-h"}));
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_NE(run.out.find("success: [true, false]\nmessage: -h\n"), std::string::npos) << run.out;
}

// In the second case "-h" stands where an option is expected, so here it does ask for help, even
// after a command.
TEST_F(InspectorTest, HelpGoesToStdout)
{
  for (const std::vector<std::string> & args :
    {std::vector<std::string>{"--help"}, std::vector<std::string>{"request", "-h"}})
  {
    const Outcome run = run_in_process(args);
    EXPECT_EQ(run.code, kExitOk);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("usage: brenquil_interfaces_inspect", 0), 0u) << run.out;
  }
}

// Loading this path would end with kExitLibrary, so kExitOk shows that the version is answered
// first.
TEST_F(InspectorTest, VersionIsThePackagesWithoutLoadingTheLibrary)
{
  const Outcome run = run_in_process({"--library", "/nonexistent.so", "--version"});
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_EQ(run.out, "brenquil_interfaces_inspect " BRENQUIL_PACKAGE_VERSION "\n");
}

// Spaces between hex bytes are accepted. The two bytes after the booleans 01 00 are padding that
// brings the string length to payload offset 8, and the length 3 includes the NUL, which is not
// printed.
TEST_F(InspectorTest, DecodePrintsOnlyTheYaml)
{
  const Outcome run = run_in_process(
    with_library({"response", "--decode", "00010000 02000000 0100 0000 03000000 6f6b00"}));
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_EQ(run.out, "success: [true, false]\nmessage: ok\n");
}

// Whatever the text, the printed YAML parses back to the same message.
TEST_F(InspectorTest, YamlOfAnyMessageTextParsesBack)
{
  // Written without quotes or escapes, many of these would come back as something else: "true" as
  // a boolean, "~" as null, "# not a comment" as nothing, and "  padded  " without its spaces.
  const std::vector<std::string> texts = {
    "ok",
    "",
    "key: value",
    "\"quoted\"",
    "it's",
    "line\nbreak",
    "  padded  ",
    "- item",
    "# not a comment",
    "true",
    "null",
    "{a: 1}",
    "tab\there",
    "caf\xc3\xa9",
    "[1, 2]",
    "~",
    "a\\b",
    "\x01\x7f",
  };
  for (const std::string & text : texts) {
    DynamicMessage message(type_of(Kind::response));
    fill(message, {{"success", "false,true"}, {"message", text}});
    const std::string yaml = to_yaml(message);
    // The parser throws on invalid YAML. Catching it here names the text that caused it and lets
    // the loop go on to the remaining ones.
    try {
      const YAML::Node node = YAML::Load(yaml);
      EXPECT_EQ(node["message"].as<std::string>(), text) << yaml;
      // This has to stop the test on failure, because the lines below index both items.
      ASSERT_EQ(node["success"].size(), 2u) << yaml;
      EXPECT_FALSE(node["success"][0].as<bool>());
      EXPECT_TRUE(node["success"][1].as<bool>());
    } catch (const YAML::Exception & error) {
      ADD_FAILURE() << "invalid YAML for '" << text << "': " << error.what() << "\n" << yaml;
    }
  }
}

// The same paths under allocation failure: a clear line and nothing leaked.
TEST_F(InspectorTest, ResponseSurvivesEveryAllocationFailure)
{
  const std::vector<std::string> args =
    with_library({"response", "--success", "true,false", "--message", "ok"});
  // The output of a run without failures is the reference for every run that ends with kExitOk
  // below.
  const Outcome unfailed = run_in_process(args);
  ASSERT_EQ(unfailed.code, kExitOk) << unfailed.err;
  size_t reported = 0;
  // Fails the first allocation, then the second, and so on. There is no upper limit in the loop
  // header: it ends at the first k that is larger than the number of allocations in a run.
  for (size_t k = 1;; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    test_allocator::fail_nth(k);
    const Outcome run = run_in_process(args);
    // The answer is taken before the reset, and the reset comes before the expectations, so the
    // checks do not run with a failure still armed.
    const bool delivered = test_allocator::failure_delivered();
    test_allocator::reset();
    // No allocation failed this time, so this was a normal run. Its output must still match the
    // reference, which also shows that the failed runs before it left no damage behind.
    if (!delivered) {
      EXPECT_EQ(run.out, unfailed.out);
      break;
    }
    // The init functions cannot report a failed string allocation, and a later assignment
    // allocates afresh; such a run must still print exactly what an unfailed one does.
    if (run.code == kExitOk) {
      EXPECT_EQ(run.out, unfailed.out);
      continue;
    }
    ++reported;
    // A run that reports a failed allocation must not also claim that the round trip held.
    EXPECT_EQ(run.out.find("round trip: held"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("cannot allocate"), std::string::npos) << run.err;
  }
  // Without this the test would pass even if every run had ended with kExitOk and the error path
  // had never been taken.
  EXPECT_GT(reported, 0u);
}

// The built tool itself: found beside its library without --library, exit codes and streams.
Outcome run_tool(const std::vector<std::string> & args,
  const brenquil::testing::ChildOptions & options = {})
{
  const brenquil::testing::ChildOutcome run =
    brenquil::testing::run_child(BRENQUIL_INSPECT_LAUNCHER, BRENQUIL_INSPECT_TOOL, args, options);
  return Outcome{run.code, run.out, run.err};
}

// The arguments hold no --library, so the tool has to find it by itself. The 19 bytes are 4 of
// header, 4 of the count, 2 booleans, 2 of padding, 4 of the string length and 3 of "ok" with its
// NUL.
TEST(InspectorTool, FindsItsLibraryByFileName)
{
  const Outcome run = run_tool({"response", "--success", "true,false", "--message", "ok"});
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_NE(run.out.find("CDR (19 bytes): 000100000200000001000000030000006f6b00\n"),
    std::string::npos)
    << run.out;
  EXPECT_NE(run.out.find("round trip: held"), std::string::npos) << run.out;
}

TEST(InspectorTool, ReportsFailuresOnStderrWithTheirExitCodes)
{
  // One case for each kind of exit code, to show that the codes and the split between the two
  // streams survive in a real process. The bytes 0001000003 are a header and the first byte of a
  // four-byte count, so decoding must fail.
  const struct
  {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
    {{"publish"}, kExitUsage, "unknown command 'publish'"},
    {{"--library", "libnothing_here.so", "show"}, kExitLibrary, "cannot load libnothing_here.so"},
    {{"request", "--decode", "0001000003"}, kExitBadBytes, "--decode: "},
  };
  for (const auto & each : cases) {
    const Outcome run = run_tool(each.args);
    EXPECT_EQ(run.code, each.code) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(kProgram + each.message, 0), 0u) << run.err;
  }
}

// The 11 bytes are 4 of header, 4 of the count 2, the two ids and the command.
TEST(InspectorTool, TakesYaml)
{
  const Outcome run = run_tool({"request", "{slave_ids: [4, 5], command: 9}"});
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_NE(run.out.find("slave_ids: [4, 5]\ncommand: 9\nCDR (11 bytes): 0001000002000000040509\n"),
    std::string::npos)
    << run.out;
}

// execve with an empty argv: no program name, and nothing past it to read.
TEST(InspectorTool, SurvivesAnEmptyArgumentVector)
{
  if (!std::string(BRENQUIL_INSPECT_LAUNCHER).empty()) {
    GTEST_SKIP() << "under an emulator the program is not the one execve starts";
  }
  brenquil::testing::ChildOptions options;
  options.empty_argv = true;
  const Outcome run = run_tool({}, options);
  EXPECT_EQ(run.code, kExitUsage) << run.err;
  // The whole line is compared, not just its start. The program name in it cannot come from
  // argv[0], which is missing here; some Linux kernels pass one empty string instead, and the line
  // must be the same then.
  EXPECT_EQ(run.err, kProgram + "missing command (show, request or response); try --help\n");
}

// A command-line argument holds at most 128 KiB: a larger message comes as hex or raw bytes from
// a file or standard input, whichever way it is split into lines.
TEST_F(InspectorTest, DecodesLargeMessagesFromFilesAndStandardInput)
{
  DynamicMessage message(type_of(Kind::response));
  ASSERT_TRUE(message.ok());
  std::string flags;
  // One byte for each of the 70000 booleans makes the message larger than the 65536 bytes demanded
  // below. The period of three gives the values a pattern, so lost or shifted items are likely to
  // show in the output.
  for (size_t i = 0; i < 70000; ++i) {
    flags += i % 3 == 0 ? "false," : "true,";
  }
  // The comma left at the end would count as an empty item, which is not a boolean.
  flags.pop_back();
  fill(message, {{"success", flags}, {"message", "large"}});
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(encode_cdr(message, bytes).ok());
  // More than 65536 bytes are more than 131072 hex digits, which is 128 KiB, so this message could
  // not have been passed as one argument.
  ASSERT_GT(bytes.size(), 65536u);
  std::string hex = to_hex(bytes);
  // Breaks the text into lines of 64 digits. The step is 65 because each inserted newline takes up
  // one place: the first goes to 64, the next line fills 65 to 128, and its newline goes to 129.
  // The size is read again on each pass, as the text grows.
  for (size_t at = 64; at < hex.size(); at += 65) {
    hex.insert(at, "\n");
  }
  // Files of this process: another run of the suite on the machine writes and removes its own.
  const std::string files = ::testing::TempDir() + "inspector_large_" + std::to_string(getpid());
  const std::string hex_path = files + ".hex";
  const std::string raw_path = files + ".cdr";
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the tool opens it. The same holds for the raw file below.
  std::ofstream(hex_path, std::ios::binary) << hex << "\n";
  std::ofstream(raw_path, std::ios::binary)
    .write(reinterpret_cast<const char *>(bytes.data()),
      static_cast<std::streamsize>(bytes.size()));
  const std::string expected = to_yaml(message);

  // Where a file is named, standard input is /dev/null, so a tool that read the wrong source would
  // find nothing and fail. The last case also covers a lone "-" given after the equals sign.
  const struct
  {
    const char * name;
    std::vector<std::string> args;
    std::string input;
  } sources[] = {
    {"hex file", {"response", "--decode", "@" + hex_path}, "/dev/null"},
    {"hex on standard input", {"response", "--decode", "-"}, hex_path},
    {"raw file", {"response", "--decode-raw", raw_path}, "/dev/null"},
    {"raw on standard input", {"response", "--decode-raw=-"}, raw_path},
  };
  for (const auto & source : sources) {
    brenquil::testing::ChildOptions options;
    options.input = source.input;
    const Outcome run = run_tool(source.args, options);
    EXPECT_EQ(run.code, kExitOk) << source.name << ": " << run.err;
    // EXPECT_EQ would print both texts on failure, each of them hundreds of kilobytes long; this
    // form reports their sizes instead.
    EXPECT_TRUE(run.out == expected) << source.name << ": printed " << run.out.size()
                                     << " bytes, not the " << expected.size() << " of the message";
  }
  std::remove(hex_path.c_str());
  std::remove(raw_path.c_str());
}

// Tests both sides of the limit for both sources: 1001 bytes must be refused and exactly 1000
// accepted.
TEST(InspectorInput, RefusesAnInputOverTheLimitWithoutHoldingMore)
{
  const std::string path =
    ::testing::TempDir() + "inspector_limit_" + std::to_string(getpid()) + ".bin";
  std::ofstream(path, std::ios::binary) << std::string(1001, 'x');
  for (const std::string source : {"-", path.c_str()}) {
    // The stream and the file hold the same bytes, so both passes expect the same result and only
    // the source named in the reason differs.
    std::istringstream in(std::string(1001, 'x'));
    std::string bytes;
    const Status status = read_all(source, in, 1000, bytes);
    ASSERT_FALSE(status.ok()) << source;
    EXPECT_EQ(status.reason(),
      (source == "-" ? std::string("standard input") : path) + " holds more than 1000 bytes");
    // Even on refusal the buffer may not have grown past the limit: the excess is noticed without
    // being kept.
    EXPECT_LE(bytes.size(), 1000u);
    std::istringstream exact(std::string(1000, 'x'));
    // Cuts the file down to the limit for the second read. The end of the loop body makes it 1001
    // bytes again, since the next pass starts with an input that is too long.
    std::ofstream(path, std::ios::binary) << std::string(1000, 'x');
    EXPECT_TRUE(read_all(source, exact, 1000, bytes).ok()) << source;
    // The buffer still has whatever the refused read left in it, so this also shows that a read
    // replaces the old content and does not append to it.
    EXPECT_EQ(bytes, std::string(1000, 'x'));
    std::ofstream(path, std::ios::binary) << std::string(1001, 'x');
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace brenquil::inspector::testing
