// The command line of brenquil_interfaces_dds, parsed without touching a middleware, so that
// every refusal of bad input comes before a participant exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace brenquil::dds_tool
{

enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,                 // the middleware failed, a reply did not decode, no memory
  kExitBadInput = 2,               // command line or YAML
  kExitTimeout = 3,                // a server was there but no reply came within the timeout
  kExitNoServer = 4,               // no server appeared within the timeout, or it went away
  kExitUnsupportedMiddleware = 5,  // RMW_IMPLEMENTATION names neither known middleware
  kExitSecurity = 6,               // security is enforced and the enclave is refused
};

inline constexpr const char * kProgram = "brenquil_interfaces_dds: ";
inline constexpr double kDefaultTimeoutSeconds = 5.0;
// A week: far beyond any useful wait, and far below where nanoseconds overflow int64_t.
inline constexpr double kLongestTimeoutSeconds = 7 * 24 * 3600.0;

// What a participant's lease can be: Fast DDS keeps whole seconds in 32 bits.
inline constexpr double kLongestLeaseSeconds = 2147483647.0;

extern const char * const kUsage;

enum class Verb { help, version, call, serve };

// What ros2 prints before and after a call, or the reply's YAML alone.
enum class Layout { ros2, yaml_only };

// The one service type this tool speaks, as ros2 names it on the command line.
inline constexpr const char * kServiceType = "brenquil_interfaces/srv/SlaveControl";
// Sequences and strings serve prints at most this long unless --full, as ros2 echo does.
inline constexpr size_t kDefaultTruncateLength = 128;
// Bigger request files or standard input are refused before being read whole.
inline constexpr size_t kLargestRequestBytes = size_t{256} << 20;

struct Command
{
  Verb verb = Verb::help;
  std::optional<std::string> service;    // the library's default (/slave_control) when empty
  std::string yaml = "{}";               // call: the request (read from yaml_file when set)
  std::optional<std::string> yaml_file;  // call: @FILE, or "-" for --stdin
  Layout layout = Layout::ros2;          // call
  std::optional<double> rate_hz;         // call: repeat at this rate
  std::optional<uint64_t> count;         // call: this many calls, then stop
  size_t truncate_length = kDefaultTruncateLength;  // serve; SIZE_MAX with --full
  int64_t timeout_ns = static_cast<int64_t>(kDefaultTimeoutSeconds * 1e9);  // call
  std::set<uint8_t> fail_ids;  // serve: ids answered false
  bool listener = false;       // serve: answer on the middleware's thread
  std::optional<std::string> enclave;
  int64_t lease_duration_ns = 0;  // the middleware's when 0
};

struct Refusal
{
  int code;
  std::string reason;  // as typed by the user: the caller escapes it when printing
};

// `args` excludes the program name and is not "security ...", which has its own parser.
std::optional<Refusal> parse_command_line(std::span<const std::string_view> args,
  Command & command);

// The line of a failure on `err`: the reason with whatever came from outside escaped. Gives
// back `code`.
int fail(std::ostream & err, int code, const std::string & reason);

// What a command that printed on `out` exits with: output that reached nowhere (a full disk, a
// closed pipe) is a failure like any other.
int finish_output(std::ostream & out, std::ostream & err, int code);

}  // namespace brenquil::dds_tool
