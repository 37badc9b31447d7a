/*
 * Turns a middleware choice into an endpoint by passing the configuration and `error` to that
 * middleware's own factory and returning its result as it comes.
 */
#include "transport/transport.hpp"

namespace brenquil::dds
{

std::unique_ptr<ServerEndpoint> create_server_endpoint(Middleware middleware,
  const EndpointConfig & config, Error & error)
{
  switch (middleware) {
    case Middleware::cyclonedds: return cyclonedds::create_server(config, error);
    case Middleware::fastdds: return fastdds::create_server(config, error);
  }
  // Both enumerators return above, so only a value outside the enumeration gets here; the caller
  // then receives null with the reason in `error`.
  error = Error::make(Code::unsupported_middleware, "unknown middleware");
  return nullptr;
}

std::unique_ptr<ClientEndpoint> create_client_endpoint(Middleware middleware,
  const EndpointConfig & config, Error & error)
{
  switch (middleware) {
    case Middleware::cyclonedds: return cyclonedds::create_client(config, error);
    case Middleware::fastdds: return fastdds::create_client(config, error);
  }
  error = Error::make(Code::unsupported_middleware, "unknown middleware");
  return nullptr;
}

}  // namespace brenquil::dds
