// call and serve over the DDS library.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace brenquil::dds_tool
{

// Runs `args` (without the program name, and not "security ..."); one line on `err` for every
// failure, its input bytes escaped. serve runs until SIGINT or SIGTERM, for which it installs
// its own handlers.
int run_tool(std::span<const std::string_view> args, std::ostream & out, std::ostream & err);

}  // namespace brenquil::dds_tool
