// brenquil_interfaces_inspect: a generic consumer of the SlaveControl introspection type support.
#include <iostream>
#include <string_view>
#include <vector>

#include "inspector/cli.hpp"

int main(int argc, char ** argv)
{
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return brenquil::inspector::run_inspector(args, std::cout, std::cerr);
}
