// brenquil_interfaces_dds: calls a SlaveControl service, or serves one for clients to test
// against, over Fast DDS or Cyclone DDS.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <new>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "graph_command.hpp"
#include "security_command.hpp"
#include "tool.hpp"

int main(int argc, char ** argv)
{
  using namespace brenquil::dds_tool;
  // Nothing thrown from below may end the process through std::terminate; and argc may be 0
  // (execve with an empty argv), when argv + 1 is past the end.
  // Fast DDS 2.9 reads grant validity as local time, whatever zone the grant names; in UTC it
  // reads the instant the grant means. Nothing this program prints is in local time.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  try {
    std::vector<std::string_view> args;
    if (argc > 1) {
      args.assign(argv + 1, argv + argc);
    }
    if (!args.empty() && args.front() == "security") {
      return run_security_command(argc - 1, argv + 1);
    }
    if (!args.empty() && is_graph_command(args.front())) {
      return run_graph_command(args, std::cout, std::cerr);
    }
    return run_tool(args, std::cout, std::cerr);
  } catch (const std::bad_alloc &) {
    std::fputs("brenquil_interfaces_dds: out of memory\n", stderr);
  } catch (...) {
    std::fputs("brenquil_interfaces_dds: unexpected failure\n", stderr);
  }
  return kExitFailed;
}
