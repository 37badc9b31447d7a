// brenquil_interfaces_dds security: the keystore and its enclaves, a thin shell over
// brenquil_interfaces/dds/security.h.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace brenquil::dds_tool
{

// `argv[0]` is "security" (main's argv less the program name). Results go to standard output,
// one line per failure to standard error; the exit codes are those of command_line.hpp.
int run_security_command(int argc, char ** argv);

// The same with `args` after "security", writing to `out` and `err`.
int run_security_command(std::span<const std::string_view> args, std::ostream & out,
  std::ostream & err);

}  // namespace brenquil::dds_tool
