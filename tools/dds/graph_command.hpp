// list, type and find: the services on a domain, as `ros2 service list/type/find` show them,
// read from the DDS built-in discovery topics over the middleware RMW_IMPLEMENTATION names.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace brenquil::dds_tool
{

// True for the verbs run_graph_command takes.
bool is_graph_command(std::string_view verb);

// Runs `args` ("list ...", "type SERVICE ...", "find TYPE ..."): the results on `out`, the
// waiting line and failures on `err`.
int run_graph_command(std::span<const std::string_view> args, std::ostream & out,
  std::ostream & err);

}  // namespace brenquil::dds_tool
