#include "transport/transport.hpp"

#include <cstdlib>
#include <cstring>

namespace brenquil::dds
{

Error choose_middleware(const char * name, Middleware & middleware)
{
  const char * chosen = name ? name : std::getenv("RMW_IMPLEMENTATION");
  // ROS 2 Humble's default middleware is Fast DDS.
  if (chosen == nullptr || *chosen == '\0' || std::strcmp(chosen, "rmw_fastrtps_cpp") == 0) {
    middleware = Middleware::fastdds;
    return Error::none();
  }
  if (std::strcmp(chosen, "rmw_cyclonedds_cpp") == 0) {
    middleware = Middleware::cyclonedds;
    return Error::none();
  }
  return Error::make(Code::unsupported_middleware,
    "unknown middleware (RMW_IMPLEMENTATION): the two accepted are rmw_fastrtps_cpp and "
    "rmw_cyclonedds_cpp");
}

std::unique_ptr<ServerEndpoint> create_server_endpoint(
  Middleware middleware, const EndpointConfig & config, Error & error)
{
  switch (middleware) {
    case Middleware::cyclonedds:
      return cyclonedds::create_server(config, error);
    case Middleware::fastdds:
      return fastdds::create_server(config, error);
  }
  error = Error::make(Code::unsupported_middleware, "unknown middleware");
  return nullptr;
}

std::unique_ptr<ClientEndpoint> create_client_endpoint(
  Middleware middleware, const EndpointConfig & config, Error & error)
{
  switch (middleware) {
    case Middleware::cyclonedds:
      return cyclonedds::create_client(config, error);
    case Middleware::fastdds:
      return fastdds::create_client(config, error);
  }
  error = Error::make(Code::unsupported_middleware, "unknown middleware");
  return nullptr;
}

}  // namespace brenquil::dds
