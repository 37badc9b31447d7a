// brenquil_interfaces_inspect: a generic consumer of the SlaveControl introspection type support.
#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "inspector/cli.hpp"

int main(int argc, char ** argv)
{
  // argc may be 0 (execve with an empty argv): then there are no arguments, not argv + 1 onwards.
  try {
    std::ios::sync_with_stdio(false);
    std::vector<std::string_view> args;
    if (argc > 1) {
      args.assign(argv + 1, argv + argc);
    }
    const int code = brenquil::inspector::run_inspector(args, std::cin, std::cout, std::cerr);
    std::cout.flush();
    if (!std::cout && code == brenquil::inspector::kExitOk) {
      std::fputs("brenquil_interfaces_inspect: cannot write the output\n", stderr);
      return brenquil::inspector::kExitRoundTripFailed;
    }
    return code;
  } catch (...) {
    std::fputs("brenquil_interfaces_inspect: out of memory\n", stderr);
    return brenquil::inspector::kExitRoundTripFailed;
  }
}
