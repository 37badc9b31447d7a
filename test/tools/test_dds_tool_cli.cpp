// brenquil_interfaces_dds without a middleware: its command line, its YAML, its responder, and
// the refusals that come before any participant exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "exchange.hpp"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "tool_fixture.hpp"
#include "yaml_forms.hpp"

namespace brenquil::tools_testing
{
namespace
{

using namespace brenquil::dds_tool;

// One row of the parser table: the words after the program's name and what parsing them must give.
// Rows are filled by position, so a row that sets a late field spells out the ones before it:
// call_from_file repeats "{}", the 5 s timeout, no fail ids and no enclave to reach yaml_file. A
// new field belongs at the end with a default; put in the middle, it would shift the values of
// existing rows, and neighbours of compatible types would still compile.
struct Parsed
{
  // Also the test's name suffix, so it must be unique within the suite and hold only letters,
  // digits and underscores, as googletest requires.
  const char * name;
  std::vector<std::string> args;
  // Accepted: what the command holds. Refused: the start of the reason (always bad input).
  bool accepted;
  // Accepted rows pass "" here, which is never read. A refused row must not leave it empty, since
  // the empty string is a prefix of any reason and the check would pass whatever was said.
  std::string reason;
  // From here on the defaults are expectations, not mere fillers: an accepted row that leaves a
  // field out asserts that parsing gives this value. Refused rows return before these fields are
  // compared.
  Verb verb = Verb::help;
  std::optional<std::string> service = std::nullopt;
  // The request when none is given on the command line. It stays "{}" when the request is to come
  // from a file or standard input, as yaml_file then says where to read it.
  std::string yaml = "{}";
  // In nanoseconds, so "--timeout 0.25" must give 250'000'000. Waiting without limit is the plain
  // value -1, not minus one second converted to nanoseconds.
  int64_t timeout_ns = 5'000'000'000;
  std::set<uint8_t> fail_ids = {};
  std::optional<std::string> enclave = std::nullopt;
  // The file's name without its leading @, so "@req.yaml" gives "req.yaml"; "-" stands for
  // standard input, which is what --stdin gives.
  std::optional<std::string> yaml_file = std::nullopt;
  Layout layout = Layout::ros2;
  // Compared exactly, as a double. The rates in the table, 2.5, 5 and 10, have exact binary forms;
  // a row with a rate such as 0.1 would also depend on the parser rounding just as the compiler
  // does.
  std::optional<double> rate_hz = std::nullopt;
  std::optional<uint64_t> count = std::nullopt;
  // SIZE_MAX stands for --full, so printing without a cut needs no separate flag in the command.
  size_t truncate_length = kDefaultTruncateLength;
  // 0 means that the option was not given. It can't be mistaken for a given value, because the
  // shortest lease accepted is 0.001 s, which is 1'000'000 ns, and the lease_zero row has 0
  // refused.
  int64_t lease_duration_ns = 0;
  bool listener = false;
};

// Found by googletest through argument-dependent lookup, so it must stay in the namespace of
// Parsed. Without it a failing row would be shown as a dump of the object's bytes, pointers
// included, instead of by its name.
void PrintTo(const Parsed & value, std::ostream * out)
{
  *out << value.name;
}

class CommandLine : public ::testing::TestWithParam<Parsed>
{
};

// Calls the parser directly, with no process and no middleware. Each row takes one of two paths: a
// refused one checks the code and the start of the reason and returns, an accepted one compares
// the command field by field, which also shows that an option changed nothing but its own field.
TEST_P(CommandLine, ParsesOrRefusesAsBadInput)
{
  const Parsed & row = GetParam();
  // The views point into the strings of the row, which googletest keeps for the whole test; views
  // of temporaries would dangle by the time the parser reads them.
  const std::vector<std::string_view> args(row.args.begin(), row.args.end());
  // Nothing is set before the call, so a field that no argument touches has to come out at its
  // default.
  Command command;
  const std::optional<Refusal> refusal = parse_command_line(args, command);
  if (!row.accepted) {
    // An ASSERT, as the next lines read through the optional and must not run when it is empty.
    ASSERT_TRUE(refusal.has_value()) << "accepted";
    EXPECT_EQ(refusal->code, kExitBadInput);
    // rfind with position 0 can match only at the very start: it gives 0 when the reason begins
    // with the row's text and npos otherwise. Rows may therefore stop early, as
    // timeout_beyond_a_week does.
    EXPECT_EQ(refusal->reason.rfind(row.reason, 0), 0u) << refusal->reason;
    // The command is not looked at after a refusal, so what a refused parse leaves in it is not
    // pinned down here.
    return;
  }
  // The reason is streamed only when the assertion fails, which is exactly when the optional holds
  // one.
  ASSERT_FALSE(refusal.has_value()) << refusal->reason;
  EXPECT_EQ(command.verb, row.verb);
  EXPECT_EQ(command.service, row.service);
  EXPECT_EQ(command.yaml, row.yaml);
  EXPECT_EQ(command.timeout_ns, row.timeout_ns);
  EXPECT_EQ(command.fail_ids, row.fail_ids);
  EXPECT_EQ(command.enclave, row.enclave);
  EXPECT_EQ(command.lease_duration_ns, row.lease_duration_ns);
  EXPECT_EQ(command.yaml_file, row.yaml_file);
  EXPECT_EQ(command.layout, row.layout);
  EXPECT_EQ(command.rate_hz, row.rate_hz);
  EXPECT_EQ(command.count, row.count);
  EXPECT_EQ(command.truncate_length, row.truncate_length);
  EXPECT_EQ(command.listener, row.listener);
}

constexpr const char * kType = "brenquil_interfaces/srv/SlaveControl";

// Rows worth tracing: " 3, 5 ,255,0" loses its blanks and becomes the set {0, 3, 5, 255}, while
// "3,,5" is refused at item 2, counted from 1. "0x03,0o5" gives {3, 5}, but "07" is refused for
// its leading 0. 99999999999999999999 is over the largest uint64, 18446744073709551615, and must
// be refused rather than wrapped. After "--" the word "--yaml-only" is the request, not an option.
// The bound of 604800 seconds is 7 * 24 * 3600, one week.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine,
  ::testing::Values(
    Parsed{"call_yaml_only", {"call", "{}"}, true, "", Verb::call, std::nullopt, "{}"},
    Parsed{"call_everything",
      {"call", "/line_a", "{command: 1}", "--timeout", "0.25", "--enclave=/tools/client"}, true, "",
      Verb::call, "/line_a", "{command: 1}", 250'000'000, {}, "/tools/client"},
    Parsed{"call_options_first", {"call", "--timeout=2", "{}"}, true, "", Verb::call, std::nullopt,
      "{}", 2'000'000'000},
    // As ros2 service call: SERVICE TYPE [YAML], the request {} when left out.
    Parsed{"call_with_type", {"call", "/line_a", kType, "{command: 1}"}, true, "", Verb::call,
      "/line_a", "{command: 1}"},
    Parsed{"call_with_short_type", {"call", "/a", "brenquil_interfaces/SlaveControl"}, true, "",
      Verb::call, "/a"},
    Parsed{"call_defaults_to_empty_request", {"call"}, true, "", Verb::call},
    Parsed{"call_service_only", {"call", "/line_a"}, true, "", Verb::call, "/line_a"},
    Parsed{"call_from_file", {"call", "/a", kType, "@req.yaml"}, true, "", Verb::call, "/a", "{}",
      5'000'000'000, {}, std::nullopt, "req.yaml"},
    Parsed{"call_from_stdin_yaml_only", {"call", "--stdin", "--yaml-only"}, true, "", Verb::call,
      std::nullopt, "{}", 5'000'000'000, {}, std::nullopt, "-", Layout::yaml_only},
    Parsed{"call_at_a_rate", {"call", "{}", "-r", "2.5", "--count=3"}, true, "", Verb::call,
      std::nullopt, "{}", 5'000'000'000, {}, std::nullopt, std::nullopt, Layout::ros2, 2.5, 3},
    // As argparse takes a short option's value: joined to it.
    Parsed{"call_rate_joined", {"call", "-r5"}, true, "", Verb::call, std::nullopt, "{}",
      5'000'000'000, {}, std::nullopt, std::nullopt, Layout::ros2, 5.0},
    Parsed{"call_rate_long", {"call", "--rate=10"}, true, "", Verb::call, std::nullopt, "{}",
      5'000'000'000, {}, std::nullopt, std::nullopt, Layout::ros2, 10.0},
    Parsed{"words_after_double_dash", {"call", "--", "/a", "--yaml-only"}, true, "", Verb::call,
      "/a", "--yaml-only"},
    Parsed{"version", {"--version"}, true, "", Verb::version},
    Parsed{"version_of_a_command", {"serve", "--version"}, true, "", Verb::version},
    Parsed{"serve_defaults", {"serve"}, true, "", Verb::serve},
    Parsed{"serve_truncated", {"serve", "--truncate-length", "4"}, true, "", Verb::serve,
      std::nullopt, "{}", 5'000'000'000, {}, std::nullopt, std::nullopt, Layout::ros2, std::nullopt,
      std::nullopt, 4},
    Parsed{"serve_full", {"serve", "--full"}, true, "", Verb::serve, std::nullopt, "{}",
      5'000'000'000, {}, std::nullopt, std::nullopt, Layout::ros2, std::nullopt, std::nullopt,
      SIZE_MAX},
    Parsed{"serve_fail_ids", {"serve", "/line_b", "--fail-ids", " 3, 5 ,255,0"}, true, "",
      Verb::serve, "/line_b", "{}", 5'000'000'000, {0, 3, 5, 255}},
    Parsed{"serve_no_fail_ids", {"serve", "--fail-ids="}, true, "", Verb::serve},
    Parsed{"serve_listener", {"serve", "/line_b", "--listener"}, true, "", Verb::serve, "/line_b",
      "{}", 5'000'000'000, {}, std::nullopt, std::nullopt, Layout::ros2, std::nullopt, std::nullopt,
      kDefaultTruncateLength, 0, true},
    Parsed{"listener_is_for_serve", {"call", "--listener"}, false,
      "unknown option '--listener' "
      "for call"},
    Parsed{"listener_takes_no_value", {"serve", "--listener=1"}, false,
      "option --listener takes no value"},
    Parsed{"serve_blank_fail_ids", {"serve", "--fail-ids", "  "}, true, "", Verb::serve},
    Parsed{"serve_fail_ids_in_hex", {"serve", "--fail-ids", "0x03,0o5"}, true, "", Verb::serve,
      std::nullopt, "{}", 5'000'000'000, {3, 5}},
    Parsed{"help", {"--help"}, true, "", Verb::help},
    Parsed{"help_of_a_command", {"call", "-h"}, true, "", Verb::help},

    Parsed{"no_command", {}, false, "missing command (call, serve or security)"},
    Parsed{"unknown_command", {"publish"}, false,
      "unknown command 'publish' (expected call, serve or security)"},
    Parsed{"call_four_words", {"call", "/a", kType, "{}", "extra"}, false,
      "unexpected argument 'extra'"},
    Parsed{"call_wrong_type", {"call", "/a", "std_srvs/srv/Trigger"}, false,
      "the service has the type brenquil_interfaces/srv/SlaveControl, not 'std_srvs/srv/Trigger'"},
    Parsed{"call_wrong_type_with_yaml", {"call", "/a", "x/srv/Y", "{}"}, false,
      "the service has the type brenquil_interfaces/srv/SlaveControl, not 'x/srv/Y'"},
    Parsed{"call_stdin_and_yaml", {"call", "{}", "--stdin"}, false,
      "--stdin and a request on the command line exclude each other"},
    Parsed{"call_at_nothing", {"call", "@"}, false, "@ needs a file name"},
    Parsed{"unknown_option_last", {"call", "{}", "--frob"}, false,
      "unknown option '--frob' for call (--enclave, --timeout, --rate, --count, --yaml-only, "
      "--stdin, --lease-duration)"},
    Parsed{"unknown_option_with_value", {"serve", "--frob=1"}, false,
      "unknown option '--frob' for serve (--enclave, --fail-ids, --truncate-length, --full, "
      "--listener, --lease-duration)"},
    Parsed{"flag_with_value", {"call", "--yaml-only=1"}, false,
      "option --yaml-only takes no value"},
    Parsed{"rate_zero", {"call", "-r", "0"}, false, "--rate: '0' is not a rate in Hz"},
    Parsed{"rate_negative", {"call", "--rate", "-1"}, false, "--rate: '-1' is not a rate in Hz"},
    Parsed{"rate_nan", {"call", "--rate", "nan"}, false, "--rate: 'nan' is not a rate in Hz"},
    Parsed{"rate_without_value", {"call", "-r"}, false, "option --rate needs a value"},
    Parsed{"count_zero", {"call", "--count", "0"}, false,
      "--count: '0' is not a whole number over 0"},
    Parsed{"count_huge", {"call", "--count", "99999999999999999999"}, false,
      "--count: '99999999999999999999' is not a whole number"},
    Parsed{"truncate_zero", {"serve", "--truncate-length", "0"}, false,
      "--truncate-length: '0' is not a whole number over 0"},
    Parsed{"full_and_truncate", {"serve", "--full", "--truncate-length", "3"}, false,
      "--full and --truncate-length exclude each other"},
    Parsed{"serve_two_words", {"serve", "/a", "/b"}, false, "unexpected argument '/b'"},
    Parsed{"empty_service", {"call", "", "{}"}, false, "an empty service name"},
    Parsed{"timeout_twice", {"call", "{}", "--timeout", "1", "--timeout=2"}, false,
      "option --timeout given twice"},
    Parsed{"enclave_twice", {"serve", "--enclave", "/a", "--enclave", "/a"}, false,
      "option --enclave given twice"},
    Parsed{"fail_ids_twice", {"serve", "--fail-ids", "1", "--fail-ids", "2"}, false,
      "option --fail-ids given twice"},
    Parsed{"fail_ids_on_call", {"call", "{}", "--fail-ids", "1"}, false,
      "unknown option '--fail-ids' for call (--enclave, --timeout,"},
    Parsed{"timeout_on_serve", {"serve", "--timeout", "1"}, false,
      "unknown option '--timeout' for serve (--enclave, --fail-ids,"},
    Parsed{"short_option", {"call", "{}", "-t", "1"}, false, "unknown option '-t' for call"},
    Parsed{"option_without_value", {"call", "{}", "--timeout"}, false,
      "option --timeout needs a value"},
    Parsed{"timeout_not_a_number", {"call", "{}", "--timeout", "soon"}, false,
      "--timeout: 'soon' is not a number of seconds"},
    Parsed{"timeout_infinite", {"call", "{}", "--timeout", "inf"}, false,
      "--timeout: 'inf' is not a number of seconds"},
    Parsed{"timeout_nan", {"call", "{}", "--timeout", "nan"}, false,
      "--timeout: 'nan' is not a number of seconds"},
    Parsed{"timeout_zero", {"call", "{}", "--timeout", "0"}, false,
      "--timeout: 0 seconds is refused: a call must wait for its reply, so the timeout is more "
      "than 0 and at most 604800 seconds, or negative to wait without limit"},
    Parsed{"timeout_negative_zero", {"call", "{}", "--timeout", "-0"}, false,
      "--timeout: -0 seconds is refused"},
    Parsed{"timeout_negative_waits_without_limit", {"call", "{}", "--timeout", "-1"}, true, "",
      Verb::call, std::nullopt, "{}", -1},
    Parsed{"timeout_beyond_a_week", {"call", "{}", "--timeout", "1e300"}, false,
      "--timeout: 1e300 seconds is refused"},
    // Read as a request's slave ids are, with the same reasons.
    Parsed{"fail_id_over_255", {"serve", "--fail-ids", "3,256"}, false,
      "--fail-ids: item 2: '256' is over 255, the largest uint8"},
    Parsed{"fail_id_gap", {"serve", "--fail-ids", "3,,5"}, false,
      "--fail-ids: item 2: '' is not an integer"},
    Parsed{"fail_id_negative", {"serve", "--fail-ids", "-3"}, false,
      "--fail-ids: item 1: '-3' is under 0, the smallest uint8"},
    Parsed{"fail_id_leading_zero", {"serve", "--fail-ids", "3,07"}, false,
      "--fail-ids: item 2: '07' has a leading 0"},
    Parsed{"fail_id_trailing_comma", {"serve", "--fail-ids", "3,"}, false,
      "--fail-ids: item 2: '' is not an integer"},
    Parsed{"empty_enclave", {"serve", "--enclave="}, false, "--enclave: an empty enclave name"},
    Parsed{"lease_zero", {"serve", "--lease-duration", "0"}, false,
      "--lease-duration: 0 is not between 0.001 and 2147483647 seconds"},
    Parsed{"lease_negative", {"call", "{}", "--lease-duration", "-2"}, false,
      "--lease-duration: -2 is not between"},
    Parsed{"lease_beyond_int32_seconds", {"serve", "--lease-duration", "1e12"}, false,
      "--lease-duration: 1e12 is not between"},
    Parsed{"lease_not_a_number", {"serve", "--lease-duration", "nan"}, false,
      "--lease-duration: 'nan' is not a number of seconds"},
    Parsed{"lease_twice", {"serve", "--lease-duration=1", "--lease-duration=2"}, false,
      "option --lease-duration given twice"}),
  [](const auto & info) { return std::string(info.param.name); });

// The tool's parser is the inspector's: the same forms give the same requests and reasons.
class ToolYamlForms : public ::testing::TestWithParam<brenquil::testing::YamlForm>
{
};

// The field named expected has two uses: for an accepted form it is the whole YAML written back
// from the request, for a refused one the start of the reason. Writing the request back checks
// each field that was read without a comparison per field.
TEST_P(ToolYamlForms, RequestFromYamlAgreesWithTheInspector)
{
  const brenquil::testing::YamlForm & form = GetParam();
  // A new record for each form, so that nothing read from one form can show up in the next; ok()
  // is checked before get() is used.
  RequestRecord request;
  ASSERT_TRUE(request.ok());
  const Status status = request_from_yaml(form.yaml, request.get());
  if (form.accepted) {
    ASSERT_TRUE(status.ok()) << status.reason();
    EXPECT_EQ(yaml_of(request.get()), form.expected);
  } else {
    // A form that was wrongly accepted is printed as the request it produced, which shows how it
    // was misread.
    ASSERT_FALSE(status.ok()) << "accepted, giving:\n" << yaml_of(request.get());
    EXPECT_EQ(status.reason().rfind(form.expected, 0), 0u) << status.reason();
  }
}

// The tool reads requests only.
std::vector<brenquil::testing::YamlForm> request_forms()
{
  // Keeps the order of the shared table and drops the forms meant for other messages, which
  // request_from_yaml has no way to read.
  std::vector<brenquil::testing::YamlForm> forms;
  for (const auto & form : brenquil::testing::yaml_forms()) {
    if (form.message == brenquil::testing::Message::request) {
      forms.push_back(form);
    }
  }
  return forms;
}

// ValuesIn keeps its own copy of the rows, so a vector returned by value is enough.
INSTANTIATE_TEST_SUITE_P(Cases, ToolYamlForms, ::testing::ValuesIn(request_forms()),
  [](const auto & info) { return std::string(info.param.name); });

// Answers follow the request's order, one per id, repeats included: ids 3, 4, 5, 3 with 3 and 5
// failing give false, true, false, false, and the message names 3, 5, 3 with the second 3 not
// merged. A failing id that was not asked for, such as 4 against an empty request, changes
// nothing. The failure message is quoted in the YAML because it holds a colon followed by a space.
TEST(ToolResponder, AnswersEachIdAndNamesTheFailedOnes)
{
  const struct
  {
    std::vector<uint8_t> ids;
    std::set<uint8_t> fail_ids;
    std::string reply;
  } cases[] = {
    {{1, 2, 3}, {}, "success: [true, true, true]\nmessage: ok\n"},
    {{}, {4}, "success: []\nmessage: ok\n"},
    {{3, 4, 5, 3}, {3, 5}, "success: [false, true, false, false]\nmessage: \"failed: 3, 5, 3\"\n"},
    {{0, 255}, {0, 255}, "success: [false, false]\nmessage: \"failed: 0, 255\"\n"},
  };
  for (const auto & each : cases) {
    // Both records are made anew for each case. The sequence init below overwrites the record of
    // the sequence without releasing an earlier block, so it may only be used on a request that
    // holds no ids yet.
    RequestRecord request;
    ResponseRecord response;
    ASSERT_TRUE(request.ok() && response.ok());
    ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&request.get().slave_ids, each.ids.size()));
    // The init made room for exactly this many ids. For the empty case there is no block, and
    // copying an empty range writes nothing.
    std::copy(each.ids.begin(), each.ids.end(), request.get().slave_ids.data);
    // A response that already holds something is replaced, not appended to.
    ASSERT_TRUE(respond(request.get(), {9}, response.get()));
    // The second answer must stand alone: for ids 1, 2, 3 the list still has three entries, not
    // the six that appending would give.
    ASSERT_TRUE(respond(request.get(), each.fail_ids, response.get()));
    EXPECT_EQ(yaml_of(response.get()), each.reply);
  }
}

// Id 8 fails and 7 does not, hence [true, false]. The leading "---" starts a new YAML document, so
// exchanges printed one after another form a stream that a YAML reader can split again. The lists
// are short enough that the default length cuts nothing.
TEST(ToolResponder, PrintsEachExchangeAsOneYamlDocument)
{
  RequestRecord request;
  ResponseRecord response;
  ASSERT_TRUE(request.ok() && response.ok());
  ASSERT_TRUE(request_from_yaml("{slave_ids: [7, 8], command: 2}", request.get()).ok());
  ASSERT_TRUE(respond(request.get(), {8}, response.get()));
  EXPECT_EQ(exchange_document(request.get(), response.get(), kDefaultTruncateLength),
    "---\n"
    "request:\n"
    "  slave_ids: [7, 8]\n"
    "  command: 2\n"
    "reply:\n"
    "  success: [true, false]\n"
    "  message: \"failed: 8\"\n");
}

// With length 2 a list keeps two entries and gains the string '...' as a third, so five ids and
// three answers are both cut. The message "failed: 1, 2, 3" keeps its first two characters and
// becomes fa..., which no longer holds a colon and so stands without quotes.
TEST(ToolResponder, CutsLongListsAndStringsAfterTheTruncateLength)
{
  RequestRecord request;
  ResponseRecord response;
  ASSERT_TRUE(request.ok() && response.ok());
  ASSERT_TRUE(request_from_yaml("{slave_ids: [1, 2, 3, 4, 5], command: 2}", request.get()).ok());
  ASSERT_TRUE(respond(request.get(), {1, 2, 3}, response.get()));
  EXPECT_EQ(exchange_document(request.get(), response.get(), 2),
    "---\n"
    "request:\n"
    "  slave_ids: [1, 2, '...']\n"
    "  command: 2\n"
    "reply:\n"
    "  success: [false, false, '...']\n"
    "  message: fa...\n");
  // The one-line form takes no length and must give all five ids, even after the same request was
  // printed cut.
  EXPECT_EQ(flow_yaml_of(request.get()), "{slave_ids: [1, 2, 3, 4, 5], command: 2}");
}

// ---- the built program ----

constexpr int kDomain = 68;

// Tells whether the text is exactly one line of printable ASCII. The last character must be the
// newline, and the range stops before it, so a second newline further in fails the lower bound,
// 0x0a being under 0x20. The check for empty comes first because back() and end() - 1 need a
// character. The cast makes bytes from 0x80 up compare as 128 to 255, whether or not char is
// signed. A lone newline passes, as the range is then empty.
bool printable_line(const std::string & err)
{
  return !err.empty() && err.back() == '\n' && std::all_of(err.begin(), err.end() - 1, [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
}

// One run of the built program that must end in a refusal: its arguments, the middleware named in
// its environment, and the exit code and line it must give. Filled by position like Parsed, with
// the rarely needed environment last.
struct Refused
{
  // Unique within the Cases suite, but not within Names, where each label occurs once per
  // middleware.
  const char * name;
  std::vector<std::string> args;
  std::string middleware;
  int code;
  std::string line;  // the start of the one line on stderr, after the program's name
  std::vector<std::string> environment = {};  // beside the DDS ones
};

void PrintTo(const Refused & value, std::ostream * out)
{
  *out << value.name;
}

class ToolRefuses : public ::testing::TestWithParam<Refused>
{
};

// Runs the program as a child process, so this covers what the parser table can't: the exit code,
// which stream is written, and the escaping. Both suites below feed it.
TEST_P(ToolRefuses, WithOneEscapedLineAndItsExitCode)
{
  const Refused & row = GetParam();
  ChildOptions options = dds_environment(kDomain, row.middleware);
  options.set.insert(options.set.end(), row.environment.begin(), row.environment.end());
  const ChildOutcome run = run_tool(row.args, options);
  EXPECT_EQ(run.code, row.code) << run.err;
  // Standard output carries results, so a refusal must leave it empty for whatever reads the
  // replies.
  EXPECT_EQ(run.out, "");
  // Matching at position 0 also proves that nothing, such as a middleware's own warning, was
  // printed before the tool's line.
  EXPECT_EQ(run.err.rfind(kToolPrefix + row.line, 0), 0u) << run.err;
  // The match above covers only the start of the line; this covers the rest, so no second line and
  // no raw control byte can follow.
  EXPECT_TRUE(printable_line(run.err)) << "not one line of printable text: " << run.err;
}

// A std::string, so that the rows can append it to a literal. Where a row adds "\n" after it, the
// start match and the one-line check together pin the whole output.
const std::string kAccepted = "rmw_fastrtps_cpp, rmw_fastrtps_dynamic_cpp or rmw_cyclonedds_cpp";
// With the strategy Enforce, missing security files are an error instead of a reason to go on
// unsecured. The keystore's path is meant not to exist, so an enclave with a valid name still
// can't be found there.
const std::vector<std::string> kEnforced = {"ROS_SECURITY_ENABLE=true",
  "ROS_SECURITY_STRATEGY=Enforce", "ROS_SECURITY_KEYSTORE=/nonexistent/keystore"};

// Some rows fix the order of the checks. "{command: x}" under rmw_nothing ends as bad input, so
// the request is read before the middleware is judged. The malformed enclave name is bad input
// even with security enforced, while the well-formed one gets as far as the security refusal. In
// escaped_yaml the program receives a backslash and an e, which YAML turns into the byte 0x1b, and
// the reason must show it as the four characters \x1b.
INSTANTIATE_TEST_SUITE_P(Cases, ToolRefuses,
  ::testing::Values(Refused{"unknown_command", {"publish"}, "rmw_fastrtps_cpp", kExitBadInput,
                      "unknown command 'publish'"},
    Refused{"option_twice", {"serve", "--enclave", "/a", "--enclave=/b"}, "rmw_fastrtps_cpp",
      kExitBadInput, "option --enclave given twice"},
    Refused{"bad_yaml_key", {"call", "{colour: red}"}, "rmw_cyclonedds_cpp", kExitBadInput,
      "YAML: unknown field 'colour' (SlaveControl_Request has slave_ids, command)"},
    Refused{"bad_yaml_value", {"call", "{slave_ids: [1, 256]}"}, "rmw_fastrtps_cpp", kExitBadInput,
      "YAML: slave_ids[1]: '256' is over 255, the largest uint8"},
    Refused{"yaml_not_a_mapping", {"call", "/s", "[1]"}, "rmw_fastrtps_cpp", kExitBadInput,
      "YAML: expected a mapping"},
    Refused{"bad_yaml_under_an_unknown_middleware", {"call", "{command: x}"}, "rmw_nothing",
      kExitBadInput, "YAML: command: 'x' is not an integer"},
    Refused{"escaped_yaml", {"call", "{\"\\e[2J\": 1}"}, "rmw_fastrtps_cpp", kExitBadInput,
      "YAML: unknown field '\\x1b[2J'"},
    Refused{"escaped_command", {"\x1b[31mred"}, "rmw_fastrtps_cpp", kExitBadInput,
      "unknown command '\\x1b[31mred'"},
    Refused{"unknown_middleware_call", {"call", "{}"}, "rmw_connextdds", kExitUnsupportedMiddleware,
      "unsupported middleware 'rmw_connextdds' in RMW_IMPLEMENTATION: use " + kAccepted + "\n"},
    Refused{"unknown_middleware_serve", {"serve"}, "rmw_\x1b]0;x\x07", kExitUnsupportedMiddleware,
      "unsupported middleware 'rmw_\\x1b]0;x\\x07' in RMW_IMPLEMENTATION: use " + kAccepted},
    // Discovery talks to the middlewares itself, and chooses one as the library does.
    Refused{"unknown_middleware_list", {"list"}, "rmw_connextdds", kExitUnsupportedMiddleware,
      "unsupported middleware 'rmw_connextdds' in RMW_IMPLEMENTATION: use " + kAccepted + "\n"},
    Refused{"enclave_refused_by_security", {"call", "{}", "--enclave", "/tools/client"},
      "rmw_cyclonedds_cpp", kExitSecurity, "security refused the client: ", kEnforced},
    Refused{"enclave_name_malformed", {"serve", "--enclave", "/tools/\x1b"}, "rmw_fastrtps_cpp",
      kExitBadInput, "cannot start the server: ", kEnforced}),
  [](const auto & info) { return std::string(info.param.name); });

// Names that break ROS 2's rules are bad input on either middleware, refused by the library
// before any participant exists, with its line passed through.
std::vector<Refused> bad_name_rows()
{
  // The part of a row that does not depend on the middleware; the loop below adds the middleware
  // and the exit code.
  struct Name
  {
    const char * label;
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Name> names = {
    {"space", {"call", "/foo bar", "{}"},
      "cannot start the client: service name \"/foo bar\" is not a valid ROS 2 name: it may "
      "hold only letters, digits, '_' and '/'"},
    {"wildcard", {"serve", "*"}, "cannot start the server: service name \"*\" is not a valid"},
    {"dash", {"call", "/a-b", "{}"}, "cannot start the client: service name \"/a-b\""},
    {"leading_digit", {"call", "/1abc", "{}"},
      "cannot start the client: service name \"/1abc\" is not a valid ROS 2 name: a token must "
      "not start with a digit"},
    {"empty_token", {"serve", "//x"}, "cannot start the server: service name \"//x\""},
    {"trailing_slash", {"call", "foo/", "{}"},
      "cannot start the client: service name \"foo/\" is not a valid ROS 2 name: it must not "
      "end with '/'"},
    {"tilde", {"call", "~/x", "{}"},
      "cannot start the client: service name \"~/x\" is not a "
      "valid ROS 2 name: the substitutions '~' and '{}' are not supported"},
    {"enclave_relative", {"serve", "--enclave", "tools"},
      "cannot start the server: enclave name (the enclave option) \"tools\" is not a valid ROS 2 "
      "name: an enclave name must be absolute"},
  };
  std::vector<Refused> rows;
  // Every name is tried on both middlewares: 8 names give 16 rows, with the same line expected
  // from each. The labels are string literals, so the pointers copied into the rows stay valid
  // after the local table is gone.
  for (const char * middleware : {"rmw_cyclonedds_cpp", "rmw_fastrtps_cpp"}) {
    for (const Name & name : names) {
      rows.push_back(Refused{name.label, name.args, middleware, kExitBadInput, name.line});
    }
  }
  return rows;
}

// The middleware is part of the test's name because each label occurs twice, and googletest
// rejects duplicate names within a suite.
INSTANTIATE_TEST_SUITE_P(Names, ToolRefuses, ::testing::ValuesIn(bad_name_rows()),
  [](const auto & info) { return std::string(info.param.name) + "_" + info.param.middleware; });

// Help that was asked for is a result: it goes to standard output with exit code 0, unlike the
// usage errors above.
TEST(ToolProgram, PrintsHelpWithTheExitCodes)
{
  const ChildOutcome run = run_tool({"--help"}, dds_environment(kDomain, "rmw_fastrtps_cpp"));
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_EQ(run.out.rfind("usage: brenquil_interfaces_dds", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("exit codes: 0 done;"), std::string::npos) << run.out;
}

TEST(ToolProgram, PrintsThePackageVersion)
{
  const ChildOutcome run = run_tool({"--version"}, dds_environment(kDomain, "rmw_fastrtps_cpp"));
  EXPECT_EQ(run.code, kExitOk) << run.err;
  // Compared whole, so any extra output fails. The text is joined from adjacent literals, which
  // works only while the version macro expands to a string literal.
  EXPECT_EQ(run.out, "brenquil_interfaces_dds " BRENQUIL_PACKAGE_VERSION "\n");
}

// Help and version are output like any other: one that reached nowhere (a full disk, a closed
// standard output) is not a success.
TEST(ToolProgram, HelpOrVersionThatCannotBeWrittenIsAFailure)
{
  std::string tool;
  // Each word is put in single quotes for the shell, so one with a blank stays one word; a word
  // that itself held a single quote would end the quoting early.
  for (const std::string & word : brenquil::testing::launcher_words(BRENQUIL_TOOL_LAUNCHER)) {
    tool += "'" + word + "' ";
  }
  tool += "'" BRENQUIL_DDS_TOOL "'";
  for (const char * args : {"--help", "--version", "serve --help", "list --help"}) {
    // Two ways for a write to fail: /dev/full accepts the open but reports a full disk on writing,
    // and >&- starts the program with descriptor 1 closed. Since output to a non-terminal is
    // usually buffered, the first may show only at the flush, so checking the print calls alone
    // could miss it.
    for (const char * nowhere : {">/dev/full", ">&-"}) {
      // The redirection needs a shell; exec then replaces that shell, so the exit code and the
      // error text come from the tool's own process.
      const std::string command = "exec " + tool + " " + args + " " + nowhere;
      const ChildOutcome run = brenquil::testing::run_child("", "/bin/bash", {"-c", command},
        dds_environment(kDomain, "rmw_fastrtps_cpp"));
      EXPECT_EQ(run.code, kExitFailed) << command << ": " << run.err;
      EXPECT_EQ(run.err, kToolPrefix + "cannot write to standard output\n") << command;
    }
  }
}

// Started with no argument vector entries at all, not even the program's name, the tool must
// report a missing command. Skipping the name without looking at argc would begin past the end of
// the vector.
TEST(ToolProgram, SurvivesAnEmptyArgumentVector)
{
  if (!std::string(BRENQUIL_TOOL_LAUNCHER).empty()) {
    GTEST_SKIP() << "under an emulator the program is not the one execve starts";
  }
  ChildOptions options = dds_environment(kDomain, "rmw_fastrtps_cpp");
  options.empty_argv = true;
  const ChildOutcome run = run_tool({}, options);
  EXPECT_EQ(run.code, kExitBadInput) << run.err;
  // The whole text is compared here, including the hint at --help, which the no_command row of the
  // parser table does not cover.
  EXPECT_EQ(run.err, kToolPrefix + "missing command (call, serve or security); try --help\n");
}

}  // namespace
}  // namespace brenquil::tools_testing
