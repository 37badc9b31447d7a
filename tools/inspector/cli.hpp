// The command line of brenquil_interfaces_inspect, callable in-process so that tests can watch
// its allocations and output.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <span>
#include <string_view>

namespace brenquil::inspector
{

enum ExitCode : int {
  kExitOk = 0,
  kExitRoundTripFailed = 1,  // or memory could not be had
  kExitUsage = 2,            // unknown command or option, or a value or YAML that does not parse
  kExitLibrary = 3,          // the type support could not be loaded or is not usable
  kExitBadBytes = 4,         // --decode input that cannot be read, is not hex or not a message
};

// Most bytes --decode and --decode-raw read from a file or standard input.
inline constexpr size_t kDecodeInputLimit = size_t{256} << 20;

// `args` excludes the program name; `in` is what `--decode -` and `--decode-raw -` read. Every
// failure, an exception from below included, is one line on `err`, its input bytes escaped.
int run_inspector(std::span<const std::string_view> args, std::istream & in, std::ostream & out,
  std::ostream & err);

}  // namespace brenquil::inspector
