// The choice of middleware, on its own so that the DDS tool's discovery commands (which talk to
// the middlewares directly) choose and refuse exactly as the library does.
#include "transport/transport.hpp"

#include <cstdlib>
#include <cstring>

namespace brenquil::dds
{

Error choose_middleware(const char * name, Middleware & middleware)
{
  const bool from_options = name != nullptr;
  const char * chosen = from_options ? name : std::getenv("RMW_IMPLEMENTATION");
  // ROS 2 Humble's default middleware is Fast DDS; its dynamic variant speaks the same wire.
  if (chosen == nullptr || *chosen == '\0' || std::strcmp(chosen, "rmw_fastrtps_cpp") == 0 ||
    std::strcmp(chosen, "rmw_fastrtps_dynamic_cpp") == 0)
  {
    middleware = Middleware::fastdds;
    return Error::none();
  }
  if (std::strcmp(chosen, "rmw_cyclonedds_cpp") == 0) {
    middleware = Middleware::cyclonedds;
    return Error::none();
  }
  std::string line = "unsupported middleware '";
  line += chosen;
  line += from_options ? "' in the options" : "' in RMW_IMPLEMENTATION";
  line += ": use rmw_fastrtps_cpp, rmw_fastrtps_dynamic_cpp or rmw_cyclonedds_cpp";
  return Error::make(Code::unsupported_middleware, std::move(line));
}

}  // namespace brenquil::dds
