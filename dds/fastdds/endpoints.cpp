// Placeholder until the fastdds endpoints land.
#include "transport/transport.hpp"

namespace brenquil::dds::fastdds
{

std::unique_ptr<ServerEndpoint> create_server(const EndpointConfig &, Error & error)
{
  error = Error::make(Code::error, "fastdds endpoints are not built yet");
  return nullptr;
}

std::unique_ptr<ClientEndpoint> create_client(const EndpointConfig &, Error & error)
{
  error = Error::make(Code::error, "fastdds endpoints are not built yet");
  return nullptr;
}

}  // namespace brenquil::dds::fastdds
