// The command line of brenquil_interfaces_inspect, callable in-process so that tests can watch
// its allocations and output.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace brenquil::inspector
{

enum ExitCode : int
{
  kExitOk = 0,
  kExitRoundTripFailed = 1,  // or a message could not be allocated
  kExitUsage = 2,            // unknown command or option, or a value that does not parse
  kExitLibrary = 3,          // the type support could not be loaded or is not usable
  kExitBadBytes = 4,         // --decode input that is not hex or not a message
};

// `args` excludes the program name. Every failure is one line on `err`.
int run_inspector(std::span<const std::string_view> args, std::ostream & out, std::ostream & err);

}  // namespace brenquil::inspector
