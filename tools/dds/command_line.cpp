/*
 * Turns the arguments after the program name into a Command, or into a Refusal that carries an
 * exit code and a reason. One pass over the arguments checks each option against a table for the
 * chosen verb and stores its value through a small parser, while the other arguments collect as
 * words. Only after the pass are the words sorted into service, type and request, since their
 * meaning depends on how many there are. An empty optional means success throughout. The last two
 * functions report a failure and settle the exit code once output has been flushed.
 */
#include "command_line.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "inspector/escape.hpp"
#include "inspector/message.hpp"

namespace brenquil::dds_tool
{

// The defaults and limits quoted here are literal text, so a change to a constant or to the option
// table has to be repeated by hand. The graph commands and security are described too, although
// parse_command_line refuses them: main dispatches them earlier.
const char * const kUsage =
  "usage: brenquil_interfaces_dds COMMAND [ARGUMENTS]\n"
  "\n"
  "SlaveControl over DDS, as a ROS 2 Humble node speaks it.\n"
  "\n"
  "commands:\n"
  "  call [SERVICE [TYPE]] [YAML] [--stdin] [--yaml-only] [-r HZ] [--count N] [--timeout S]\n"
  "       [--enclave NAME]\n"
  "      as ros2 service call: TYPE, when given, must be brenquil_interfaces/srv/SlaveControl;\n"
  "      YAML is the request, '{slave_ids: [1, 2, 3], command: 7}' (default {}; fields left out\n"
  "      are 0 or empty), or @FILE to read it from FILE, or --stdin to read it from standard\n"
  "      input. Waits up to S seconds (default 5; negative: without limit; not 0, since a call\n"
  "      waits for its reply) for a server and as long for each reply. Prints 'requester:\n"
  "      making request: ...' and 'response:' with the reply as YAML, as ros2 does;\n"
  "      --yaml-only prints the reply's YAML alone. -r/--rate HZ repeats the call HZ times a\n"
  "      second until SIGINT or N calls (--count N alone: N calls one after another), then\n"
  "      prints the calls sent and answered\n"
  "  serve [SERVICE] [--fail-ids LIST] [--truncate-length N | --full] [--listener]\n"
  "       [--enclave NAME]\n"
  "      answers every request with one true per slave id and the message 'ok'; ids in\n"
  "      LIST (comma-separated, e.g. 3,5) are answered false and named in the message.\n"
  "      Prints each request and reply as a YAML document, lists and strings cut after N\n"
  "      items (default 128) unless --full; SIGINT or SIGTERM ends it, as does a closed\n"
  "      standard output; replies never wait for a reader that does not read. --listener\n"
  "      answers on the middleware's own thread as each request arrives, rather than on a\n"
  "      thread that spins the server: the shorter round trip\n"
  "  security ...\n"
  "      the keystore and its enclaves; see brenquil_interfaces_dds security --help\n"
  "  list [-t] | type SERVICE | find TYPE   [--verbose] [--spin-time S]\n"
  "      the services on the domain (-t: with their types), a service's type, or the\n"
  "      services of a type, from S seconds (default 3.5) of DDS discovery; --verbose adds\n"
  "      each endpoint's enclave, type hash and service or client id\n"
  "  --version\n"
  "      the package version\n"
  "\n"
  "SERVICE is the ROS 2 service name (default /slave_control); --enclave names the security\n"
  "enclave (used when ROS_SECURITY_ENABLE is true; ROS_SECURITY_ENCLAVE_OVERRIDE replaces it).\n"
  "--lease-duration S (both commands) is how long peers count this process as there after\n"
  "they last heard from it, so how soon a killed one is seen gone (at least 0.001; default the\n"
  "middleware's, 10 s Cyclone DDS, 20 s Fast DDS).\n"
  "The middleware comes from RMW_IMPLEMENTATION (rmw_fastrtps_cpp, the default,\n"
  "rmw_fastrtps_dynamic_cpp or rmw_cyclonedds_cpp), the domain from ROS_DOMAIN_ID;\n"
  "ROS_LOCALHOST_ONLY=1 keeps the traffic on loopback. Names follow ROS 2's rules; a bad one\n"
  "is refused (exit 2). Each option may be given once.\n"
  "\n"
  "exit codes: 0 done; 1 middleware failure, undecodable reply, a reply standard output\n"
  "could not take, or out of memory; 2 bad command line or YAML; 3 no reply within the\n"
  "timeout; 4 no server within the timeout, or it went away; 5 unsupported\n"
  "RMW_IMPLEMENTATION; 6 security refused the enclave.\n";

namespace
{

std::optional<Refusal> bad(std::string reason)
{
  return Refusal{kExitBadInput, std::move(reason)};
}

// Writes timeout_ns only on success: "2.5" gives 2500000000 and any negative number gives -1.
std::optional<Refusal> parse_timeout(std::string_view text, int64_t & timeout_ns)
{
  double seconds = 0;
  const char * end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, seconds);
  // from_chars stops at the first character it cannot use, so next != end is what refuses "5s". It
  // also accepts "inf" and "nan", hence the isfinite test.
  if (text.empty() || error != std::errc() || next != end || !std::isfinite(seconds)) {
    return bad("--timeout: '" + std::string(text) + "' is not a number of seconds");
  }
  // As the library's: negative waits without limit; 0 cannot wait for the reply, so it is
  // refused rather than sending a request whose answer nobody would wait for.
  if (seconds < 0) {
    timeout_ns = -1;
    return std::nullopt;
  }
  // The range is checked before the conversion, because llround has no defined result for a value
  // that does not fit. "-0" lands here as well, since it is not below 0 but compares equal to it.
  if (seconds == 0 || seconds > kLongestTimeoutSeconds) {
    return bad("--timeout: " + std::string(text) +
      " seconds is refused: a call must wait for "
      "its reply, so the timeout is more than 0 and at most " +
      std::to_string(static_cast<int64_t>(kLongestTimeoutSeconds)) +
      " seconds, or negative to wait without limit");
  }
  // A positive timeout under half a nanosecond would round to 0, so it is raised to 1: "1e-10"
  // becomes 1 ns.
  timeout_ns = std::max<int64_t>(1, std::llround(seconds * 1e9));
  return std::nullopt;
}

// As the slave ids of a request are read ("" or blanks: none), so that an id means the same in
// --fail-ids as in the request it fails.
std::optional<Refusal> parse_ids(std::string_view text, std::set<uint8_t> & ids)
{
  // Parsed into a list of its own, so that a refused text leaves ids untouched; the set then drops
  // repeats, "3,3,5" giving 3 and 5.
  std::vector<uint8_t> values;
  const inspector::Status status =
    inspector::parse_uint8_list(inspector::trim_spaces(text).empty() ? "" : text, values);
  if (!status.ok()) {
    return bad("--fail-ids: " + status.reason());
  }
  ids.insert(values.begin(), values.end());
  return std::nullopt;
}

// Unlike a timeout, a lease has no negative form. The lower bound of 0.001 comes to 1000000 ns, so
// rounding cannot reach 0 and no minimum is needed afterwards.
std::optional<Refusal> parse_lease(std::string_view text, int64_t & lease_ns)
{
  double seconds = 0;
  const char * end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, seconds);
  if (text.empty() || error != std::errc() || next != end || !std::isfinite(seconds)) {
    return bad("--lease-duration: '" + std::string(text) + "' is not a number of seconds");
  }
  if (seconds < 0.001 || seconds > kLongestLeaseSeconds) {
    return bad("--lease-duration: " + std::string(text) + " is not between 0.001 and " +
      std::to_string(static_cast<int64_t>(kLongestLeaseSeconds)) + " seconds");
  }
  lease_ns = std::llround(seconds * 1e9);
  return std::nullopt;
}

// hz may already be overwritten when the range test refuses it, so the caller passes a local and
// copies it on success.
std::optional<Refusal> parse_rate(std::string_view text, double & hz)
{
  const char * end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, hz);
  // Below one call a week is no rate, and over 10 kHz no server answers in time.
  if (text.empty() || error != std::errc() || next != end || !std::isfinite(hz) ||
    hz < 1.0 / kLongestTimeoutSeconds || hz > 10000)
  {
    return bad("--rate: '" + std::string(text) +
      "' is not a rate in Hz (more than 0, up to "
      "10000)");
  }
  return std::nullopt;
}

// A count of 1 or more, in decimal.
std::optional<Refusal> parse_count(std::string_view name, std::string_view text, uint64_t & count)
{
  // For an unsigned type from_chars takes no sign and reports overflow as an error, so "-1", "+1"
  // and a number beyond 64 bits are all refused. "007" is read as 7.
  const char * end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, count);
  if (text.empty() || error != std::errc() || next != end || count == 0) {
    return bad(std::string(name) + ": '" + std::string(text) + "' is not a whole number over 0");
  }
  return std::nullopt;
}

// "pkg/srv/Name" as ros2 takes it, or "pkg/Name": a word that is a type rather than YAML.
bool looks_like_type(std::string_view word)
{
  // A leading slash marks a service name, and a word without any slash cannot be a type. A request
  // such as "{command: 7}" fails here, and one with a slash inside fails on its braces or blanks
  // below.
  if (word.empty() || word.front() == '/' || word.find('/') == std::string_view::npos) {
    return false;
  }
  return word.find_first_not_of(
           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_/") ==
    std::string_view::npos;
}

struct KnownOption
{
  std::string_view name;
  bool takes_value;
  bool for_call;
  bool for_serve;
};

// Holds long names only, since -r is rewritten to --rate before the lookup. A new row also needs
// its own branch in parse_command_line: a name without one falls through to the last branch and is
// read as a list of ids.
constexpr KnownOption kOptions[] = {
  {"--enclave", true, true, true},
  {"--timeout", true, true, false},
  {"--rate", true, true, false},
  {"--count", true, true, false},
  {"--yaml-only", false, true, false},
  {"--stdin", false, true, false},
  {"--fail-ids", true, false, true},
  {"--truncate-length", true, false, true},
  {"--full", false, false, true},
  {"--listener", false, false, true},
  {"--lease-duration", true, true, true},
};

std::string options_of(Verb verb)
{
  std::string names;
  for (const KnownOption & option : kOptions) {
    if (verb == Verb::call ? option.for_call : option.for_serve) {
      names += (names.empty() ? "" : ", ") + std::string(option.name);
    }
  }
  return names;
}

}  // namespace

// Expects args without the program name. The command is filled as the arguments are read, so after
// a refusal it may be half set and must not be used; fields whose option is absent keep the value
// they came with. The first fault from the left is the one reported.
std::optional<Refusal> parse_command_line(std::span<const std::string_view> args, Command & command)
{
  if (args.empty()) {
    return bad("missing command (call, serve or security); try --help");
  }
  const std::string_view verb = args.front();
  if (verb == "--help" || verb == "-h" || verb == "help") {
    command.verb = Verb::help;
    return std::nullopt;
  }
  if (verb == "--version") {
    command.verb = Verb::version;
    return std::nullopt;
  }
  if (verb != "call" && verb != "serve") {
    return bad("unknown command '" + std::string(verb) + "' (expected call, serve or security)");
  }
  // Set before the loop because the option lookup depends on it.
  command.verb = verb == "call" ? Verb::call : Verb::serve;
  std::vector<std::string> words;
  std::set<std::string> seen;
  bool options_ended = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // After "--" every argument is a word, as getopt has it: a request or name may start with -.
    if (options_ended || arg == "--") {
      if (options_ended) {
        words.emplace_back(arg);
      }
      // Only the first "--" is dropped; a second one is kept as a word.
      options_ended = true;
      continue;
    }
    // Takes effect where it stands: "call --help --bogus" gives help, while "call --bogus --help"
    // is refused at --bogus.
    if (arg == "--help" || arg == "-h") {
      command.verb = Verb::help;
      return std::nullopt;
    }
    if (arg == "--version") {
      command.verb = Verb::version;
      return std::nullopt;
    }
    // A lone "-" and an empty argument count as words, not options.
    const bool option = arg.size() > 1 && arg.front() == '-';
    if (!option) {
      words.emplace_back(arg);
      continue;
    }
    // Only long options split at "=". "-r=5" keeps it in the joined value "=5", which parse_rate
    // then refuses.
    const size_t equals = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    std::string name(arg.substr(0, equals));
    // -r5 as argparse takes it: the short option's value joined to it.
    std::optional<std::string> joined;
    if (name.starts_with("-r") && name.size() > 2 && name[1] != '-') {
      joined = name.substr(2);
      name = "-r";
    }
    // One name for both spellings, so that the table finds it and "-r 5 --rate 5" counts as given
    // twice.
    if (name == "-r") {
      name = "--rate";
    }
    const KnownOption * known = nullptr;
    for (const KnownOption & candidate : kOptions) {
      if (candidate.name == name &&
        (command.verb == Verb::call ? candidate.for_call : candidate.for_serve))
      {
        known = &candidate;
      }
    }
    // An option of the other verb ends here too: "serve --rate 5" is unknown, and the message
    // lists what serve does take.
    if (known == nullptr) {
      return bad("unknown option '" + std::string(arg.substr(0, equals)) + "' for " +
        std::string(verb) + " (" + options_of(command.verb) + ")");
    }
    std::string value;
    // Even "--full=" is refused, since the "=" alone shows that a value was meant.
    if (!known->takes_value) {
      if (equals != std::string_view::npos) {
        return bad("option " + name + " takes no value");
      }
    } else if (joined) {
      value = *joined;
    } else if (equals != std::string_view::npos) {
      value = std::string(arg.substr(equals + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, which lets "--timeout -1" work, but
      // also makes "--enclave --full" name an enclave "--full".
      value = std::string(args[++i]);
    } else {
      return bad("option " + name + " needs a value");
    }
    if (!seen.insert(name).second) {
      return bad("option " + name + " given twice");
    }
    if (name == "--enclave") {
      if (value.empty()) {
        return bad("--enclave: an empty enclave name");
      }
      command.enclave = value;
    } else if (name == "--lease-duration") {
      if (auto refusal = parse_lease(value, command.lease_duration_ns)) {
        return refusal;
      }
    } else if (name == "--timeout") {
      if (auto refusal = parse_timeout(value, command.timeout_ns)) {
        return refusal;
      }
    } else if (name == "--rate") {
      double hz = 0;
      if (auto refusal = parse_rate(value, hz)) {
        return refusal;
      }
      command.rate_hz = hz;
    } else if (name == "--count") {
      uint64_t count = 0;
      if (auto refusal = parse_count(name, value, count)) {
        return refusal;
      }
      command.count = count;
    } else if (name == "--yaml-only") {
      command.layout = Layout::yaml_only;
    } else if (name == "--stdin") {
      // The same value that "@-" leaves in yaml_file further down.
      command.yaml_file = "-";
    } else if (name == "--truncate-length") {
      uint64_t length = 0;
      if (auto refusal = parse_count(name, value, length)) {
        return refusal;
      }
      command.truncate_length = static_cast<size_t>(length);
    } else if (name == "--full") {
      command.truncate_length = SIZE_MAX;
    } else if (name == "--listener") {
      command.listener = true;
    } else if (auto refusal = parse_ids(value, command.fail_ids)) {
      // Reached for --fail-ids, the one option in the table not named in the chain above.
      return refusal;
    }
  }
  // Both write truncate_length, so without this check the later one would silently win.
  if (seen.count("--full") != 0 && seen.count("--truncate-length") != 0) {
    return bad("--full and --truncate-length exclude each other");
  }
  if (command.verb == Verb::serve) {
    if (words.size() > 1) {
      return bad("unexpected argument '" + words[1] + "'");
    }
  } else {
    if (words.size() > 3) {
      return bad("unexpected argument '" + words[3] + "'");
    }
    // call [SERVICE [TYPE]] [YAML]: one word is the request unless it is a service name
    // ("/name"); the second is the type when it looks like one, as ros2 has it.
    std::optional<std::string> type;
    std::optional<std::string> yaml;
    // With two or more words the first is the service even without a slash: "call foo {}" calls
    // foo, whereas "call foo" takes foo as the request.
    if (words.size() == 3) {
      type = words[1];
      yaml = words[2];
    } else if (words.size() == 2) {
      (looks_like_type(words[1]) ? type : yaml) = words[1];
    } else if (words.size() == 1 && !words[0].starts_with("/")) {
      yaml = words[0];
    }
    // Leaves in words at most the service name, which the shared code at the end stores for both
    // verbs.
    if (words.size() >= 2 || (words.size() == 1 && !yaml)) {
      words.resize(1);
    } else {
      words.clear();
    }
    if (type && *type != kServiceType && *type != "brenquil_interfaces/SlaveControl") {
      return bad("the service has the type " + std::string(kServiceType) + ", not '" + *type + "'");
    }
    // Must come before the "@" handling, which sets yaml_file itself; up to here only --stdin can
    // have set it.
    if (yaml && command.yaml_file) {
      return bad("--stdin and a request on the command line exclude each other");
    }
    if (yaml && yaml->starts_with("@")) {
      if (yaml->size() == 1) {
        return bad("@ needs a file name, such as @request.yaml");
      }
      command.yaml_file = yaml->substr(1);
    } else if (yaml) {
      command.yaml = *yaml;
    }
  }
  // No word left means the command keeps its default service. An empty name gets this far from
  // "serve ''", for instance.
  if (!words.empty()) {
    if (words.front().empty()) {
      return bad("an empty service name");
    }
    command.service = words.front();
  }
  return std::nullopt;
}

// The reason often quotes the user's arguments, so it is escaped before printing. Returning the
// code lets a caller report and return in one statement.
int fail(std::ostream & err, int code, const std::string & reason)
{
  err << kProgram << inspector::escaped(reason) << "\n";
  return code;
}

// To be called after the last write: buffered output may fail only when flushed, and a stream that
// failed earlier is caught here too. An unwritable output turns success into kExitFailed, but a
// code that already tells of a failure is kept.
int finish_output(std::ostream & out, std::ostream & err, int code)
{
  if (!out.flush()) {
    return fail(err, code == kExitOk ? kExitFailed : code, "cannot write to standard output");
  }
  return code;
}

}  // namespace brenquil::dds_tool
