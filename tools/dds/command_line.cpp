#include "command_line.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace brenquil::dds_tool
{

const char * const kUsage =
  "usage: brenquil_interfaces_dds COMMAND [ARGUMENTS]\n"
  "\n"
  "SlaveControl over DDS, as a ROS 2 Humble node speaks it.\n"
  "\n"
  "commands:\n"
  "  call [SERVICE] YAML [--timeout S] [--enclave NAME]\n"
  "      waits up to S seconds (default 5) for a server, sends the request given as YAML,\n"
  "      '{slave_ids: [1, 2, 3], command: 7}' (fields left out are 0 or empty), waits up to\n"
  "      S seconds for the reply and prints it as YAML\n"
  "  serve [SERVICE] [--fail-ids LIST] [--enclave NAME]\n"
  "      answers every request with one true per slave id and the message 'ok'; ids in\n"
  "      LIST (comma-separated, e.g. 3,5) are answered false and named in the message.\n"
  "      Prints each request and reply as a YAML document; SIGINT or SIGTERM ends it\n"
  "  security ...\n"
  "      the keystore and its enclaves; see brenquil_interfaces_dds security --help\n"
  "  list [-t] | type SERVICE | find TYPE   [--verbose] [--spin-time S]\n"
  "      the services on the domain (-t: with their types), a service's type, or the\n"
  "      services of a type, from S seconds (default 3.5) of DDS discovery; --verbose adds\n"
  "      each endpoint's enclave, type hash and service or client id\n"
  "\n"
  "SERVICE is the ROS 2 service name (default /slave_control); --enclave names the security\n"
  "enclave (used when ROS_SECURITY_ENABLE is true). The middleware comes from\n"
  "RMW_IMPLEMENTATION (rmw_fastrtps_cpp, the default, or rmw_cyclonedds_cpp), the domain from\n"
  "ROS_DOMAIN_ID. Each option may be given once.\n"
  "\n"
  "exit codes: 0 done; 1 middleware failure, undecodable reply or out of memory; 2 bad\n"
  "command line or YAML; 3 no reply within the timeout; 4 no server within the timeout, or\n"
  "it went away; 5 unsupported RMW_IMPLEMENTATION; 6 security refused the enclave.\n";

namespace
{

std::optional<Refusal> bad(std::string reason)
{
  return Refusal{kExitBadInput, std::move(reason)};
}

std::string_view trimmed(std::string_view text)
{
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<Refusal> parse_timeout(std::string_view text, int64_t & timeout_ns)
{
  double seconds = 0;
  const char * end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, seconds);
  if (text.empty() || error != std::errc() || next != end || !std::isfinite(seconds)) {
    return bad("--timeout: '" + std::string(text) + "' is not a number of seconds");
  }
  if (seconds <= 0 || seconds > kLongestTimeoutSeconds) {
    return bad("--timeout: " + std::string(text) + " is not between 0 and " +
             std::to_string(static_cast<int64_t>(kLongestTimeoutSeconds)) + " seconds");
  }
  timeout_ns = std::max<int64_t>(1, std::llround(seconds * 1e9));
  return std::nullopt;
}

std::optional<Refusal> parse_ids(std::string_view text, std::set<uint8_t> & ids)
{
  if (trimmed(text).empty()) {
    return std::nullopt;
  }
  size_t start = 0;
  for (size_t item = 1;; ++item) {
    const size_t comma = text.find(',', start);
    const std::string_view id = trimmed(text.substr(start, comma == std::string_view::npos ?
        std::string_view::npos : comma - start));
    unsigned value = 0;
    const char * end = id.data() + id.size();
    const auto [next, error] = std::from_chars(id.data(), end, value);
    if (id.empty() || error != std::errc() || next != end || value > 255) {
      return bad("--fail-ids: item " + std::to_string(item) + ": '" + std::string(id) +
               "' is not a slave id (0 to 255)");
    }
    ids.insert(static_cast<uint8_t>(value));
    if (comma == std::string_view::npos) {
      return std::nullopt;
    }
    start = comma + 1;
  }
}

}  // namespace

std::optional<Refusal> parse_command_line(
  std::span<const std::string_view> args, Command & command)
{
  if (args.empty()) {
    return bad("missing command (call, serve or security); try --help");
  }
  const std::string_view verb = args.front();
  if (verb == "--help" || verb == "-h" || verb == "help") {
    command.verb = Verb::help;
    return std::nullopt;
  }
  if (verb != "call" && verb != "serve") {
    return bad("unknown command '" + std::string(verb) + "' (expected call, serve or security)");
  }
  command.verb = verb == "call" ? Verb::call : Verb::serve;
  std::vector<std::string> words;
  std::set<std::string> seen;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      command.verb = Verb::help;
      return std::nullopt;
    }
    if (!arg.starts_with("--") || arg.size() == 2) {
      if (arg.starts_with("-") && arg.size() > 1) {
        return bad("unknown option '" + std::string(arg) + "'");
      }
      words.emplace_back(arg);
      continue;
    }
    const size_t equals = arg.find('=');
    const std::string name(arg.substr(0, equals));
    std::string value;
    if (equals != std::string_view::npos) {
      value = std::string(arg.substr(equals + 1));
    } else if (i + 1 < args.size()) {
      value = std::string(args[++i]);
    } else {
      return bad("option " + name + " needs a value");
    }
    const bool known = name == "--enclave" ||
      (command.verb == Verb::call && name == "--timeout") ||
      (command.verb == Verb::serve && name == "--fail-ids");
    if (!known) {
      return bad("unknown option '" + name + "' for " + std::string(verb) +
               (command.verb == Verb::call ? " (--timeout, --enclave)" :
               " (--fail-ids, --enclave)"));
    }
    if (!seen.insert(name).second) {
      return bad("option " + name + " given twice");
    }
    if (name == "--enclave") {
      if (value.empty()) {
        return bad("--enclave: an empty enclave name");
      }
      command.enclave = value;
    } else if (name == "--timeout") {
      if (auto refusal = parse_timeout(value, command.timeout_ns)) {
        return refusal;
      }
    } else if (auto refusal = parse_ids(value, command.fail_ids)) {
      return refusal;
    }
  }
  const size_t most = command.verb == Verb::call ? 2 : 1;
  if (words.size() > most) {
    return bad("unexpected argument '" + words[most] + "'");
  }
  if (command.verb == Verb::call) {
    if (words.empty()) {
      return bad("call needs the request as YAML, such as '{slave_ids: [1, 2], command: 7}'");
    }
    command.yaml = words.back();
    words.pop_back();
  }
  if (!words.empty()) {
    if (words.front().empty()) {
      return bad("an empty service name");
    }
    command.service = words.front();
  }
  return std::nullopt;
}

}  // namespace brenquil::dds_tool
