// The command line: its output for good input, and one line on stderr with a distinct exit code
// for each kind of bad input, with nothing leaked on any path.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "inspector/cli.hpp"
#include "inspector/message.hpp"
#include "inspector_fixture.hpp"

extern char ** environ;

namespace brenquil::inspector::testing
{
namespace
{

struct Outcome
{
  int code;
  std::string out;
  std::string err;
};

Outcome run_in_process(const std::vector<std::string> & args)
{
  std::vector<std::string_view> views(args.begin(), args.end());
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  const int code = run_inspector(views, in, out, err);
  return Outcome{code, out.str(), err.str()};
}

std::vector<std::string> with_library(std::vector<std::string> args)
{
  args.insert(args.begin(), {"--library", BRENQUIL_INTROSPECTION_LIBRARY});
  return args;
}

struct BadInput
{
  const char * name;
  std::vector<std::string> args;  // --library of the build tree is put in front unless given
  int code;
  std::string message;
};

void PrintTo(const BadInput & value, std::ostream * out) {*out << value.name;}

const std::string kProgram = "brenquil_interfaces_inspect: ";

class RejectedCommandLine : public InspectorTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(RejectedCommandLine, PrintsOneLineAndExitsWithItsCode)
{
  const BadInput & input = GetParam();
  const bool own_library = !input.args.empty() && input.args.front() == "--library";
  const Outcome run = run_in_process(own_library ? input.args : with_library(input.args));
  EXPECT_EQ(run.code, input.code);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind(kProgram + input.message, 0), 0u) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
  Cases, RejectedCommandLine, ::testing::Values(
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
      "--slave-ids: item 2: 'two' is not a number"},
    BadInput{"slave_id_with_junk", {"request", "--slave-ids", "1,2x"}, kExitUsage,
      "--slave-ids: item 2: '2x' is not a number"},
    BadInput{"slave_id_over_255", {"request", "--slave-ids", "1,256"}, kExitUsage,
      "--slave-ids: item 2: '256' is over 255, the largest uint8"},
    BadInput{"slave_id_far_over", {"request", "--slave-ids", "99999999999999999999999"},
      kExitUsage, "--slave-ids: item 1: '99999999999999999999999' is over 255"},
    BadInput{"negative_command", {"request", "--command", "-1"}, kExitUsage,
      "--command: '-1' is under 0, the smallest uint8"},
    BadInput{"empty_command", {"request", "--command", ""}, kExitUsage,
      "--command: '' is not a number"},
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
      kExitLibrary, std::string("missing symbol: ") + BRENQUIL_MESSAGE_LIBRARY +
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
      kExitUsage, "--decode takes no field options"}),
  [](const auto & info) {return std::string(info.param.name);});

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
  const std::string command_offset = std::to_string(member_named(type_of(Kind::request),
      "command").offset_);
  for (const std::string & line : {
      std::string("brenquil_interfaces__srv::SlaveControl_Request: size_of_ ") +
      std::to_string(type_of(Kind::request).size_of_) + ", member_count_ 2\n",
      std::string("  slave_ids: type_id_ 8 (uint8[]), is_array_ true, array_size_ 0, "
      "is_upper_bound_ false, offset_ 0, accessors size,get_const,get,fetch,assign,resize\n"),
      "  command: type_id_ 8 (uint8), is_array_ false, array_size_ 0, is_upper_bound_ false, "
      "offset_ " + command_offset + ", accessors none\n",
      std::string("  message: type_id_ 16 (string), is_array_ false"),
      std::string("SlaveControl_Response: size_of_ ") +
      std::to_string(type_of(Kind::response).size_of_)})
  {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\nin:\n" << run.out;
  }
}

TEST_F(InspectorTest, RequestPrintsYamlHexAndTheRoundTrip)
{
  const Outcome run = run_in_process(with_library({"request", "--slave-ids", "1,2,3", "--command",
      "7"}));
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
    "SlaveControl_Request as YAML:\n"
    "slave_ids: [1, 2, 3]\n"
    "command: 7\n"
    "CDR (12 bytes): 000100000300000001020307\n"
    "round trip: held (decoded message equals the original member by member)\n");
}

TEST_F(InspectorTest, ListsTakeSpacesAndValuesMayStartWithADash)
{
  const Outcome run = run_in_process(with_library({"response", "--success", " true , false",
      "--message", "-h"}));
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_NE(run.out.find("success: [true, false]\nmessage: -h\n"), std::string::npos) << run.out;
}

TEST_F(InspectorTest, HelpGoesToStdout)
{
  for (const std::vector<std::string> & args : {std::vector<std::string>{"--help"},
      std::vector<std::string>{"request", "-h"}})
  {
    const Outcome run = run_in_process(args);
    EXPECT_EQ(run.code, kExitOk);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("usage: brenquil_interfaces_inspect", 0), 0u) << run.out;
  }
}

TEST_F(InspectorTest, DecodePrintsOnlyTheYaml)
{
  const Outcome run = run_in_process(with_library({"response", "--decode",
      "00010000 02000000 0100 0000 03000000 6f6b00"}));
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_EQ(run.out, "success: [true, false]\nmessage: ok\n");
}

// Whatever the text, the printed YAML parses back to the same message.
TEST_F(InspectorTest, YamlOfAnyMessageTextParsesBack)
{
  const std::vector<std::string> texts = {
    "ok", "", "key: value", "\"quoted\"", "it's", "line\nbreak", "  padded  ", "- item",
    "# not a comment", "true", "null", "{a: 1}", "tab\there", "caf\xc3\xa9", "[1, 2]", "~",
    "a\\b", "\x01\x7f",
  };
  for (const std::string & text : texts) {
    DynamicMessage message(type_of(Kind::response));
    fill(message, {{"success", "false,true"}, {"message", text}});
    const std::string yaml = to_yaml(message);
    try {
      const YAML::Node node = YAML::Load(yaml);
      EXPECT_EQ(node["message"].as<std::string>(), text) << yaml;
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
  const Outcome unfailed = run_in_process(args);
  ASSERT_EQ(unfailed.code, kExitOk) << unfailed.err;
  size_t reported = 0;
  for (size_t k = 1;; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    test_allocator::fail_nth(k);
    const Outcome run = run_in_process(args);
    const bool delivered = test_allocator::failure_delivered();
    test_allocator::reset();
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
    EXPECT_EQ(run.out.find("round trip: held"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("cannot allocate"), std::string::npos) << run.err;
  }
  EXPECT_GT(reported, 0u);
}

// The built tool itself: found beside its library without --library, exit codes and streams.
Outcome run_tool(const std::vector<std::string> & args)
{
  char out_path[] = "/tmp/inspector_out_XXXXXX";
  char err_path[] = "/tmp/inspector_err_XXXXXX";
  const int out_fd = mkstemp(out_path);
  const int err_fd = mkstemp(err_path);
  EXPECT_TRUE(out_fd >= 0 && err_fd >= 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  // In a cross build the tool runs under the same emulator as this test, whose execve goes to
  // the host: the launcher is a '|'-separated command line put in front of the tool.
  std::vector<std::string> argv_strings;
  const std::string launcher = BRENQUIL_INSPECT_LAUNCHER;
  for (size_t start = 0; start < launcher.size(); ) {
    const size_t end = std::min(launcher.find('|', start), launcher.size());
    argv_strings.push_back(launcher.substr(start, end - start));
    start = end + 1;
  }
  argv_strings.push_back(BRENQUIL_INSPECT_TOOL);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string & arg : argv_strings) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned == 0) {
    waitpid(pid, &status, 0);
  }
  close(out_fd);
  close(err_fd);
  auto slurp = [](const char * path) {
      std::ifstream file(path);
      std::stringstream text;
      text << file.rdbuf();
      std::remove(path);
      return text.str();
    };
  Outcome run{spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out_path),
    slurp(err_path)};
  return run;
}

TEST(InspectorTool, FindsItsLibraryByFileName)
{
  const Outcome run = run_tool({"response", "--success", "true,false", "--message", "ok"});
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_NE(run.out.find("CDR (19 bytes): 000100000200000001000000030000006f6b00\n"),
    std::string::npos) << run.out;
  EXPECT_NE(run.out.find("round trip: held"), std::string::npos) << run.out;
}

TEST(InspectorTool, ReportsFailuresOnStderrWithTheirExitCodes)
{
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

}  // namespace
}  // namespace brenquil::inspector::testing
