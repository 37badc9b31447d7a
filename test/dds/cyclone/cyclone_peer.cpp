// A Cyclone DDS server endpoint in a process of its own, so that samples reach it over the network
// rather than through Cyclone's local delivery. Usage: cyclone_peer DOMAIN_ID
//
// Prints "ready" once the endpoint exists and "dropped N" whenever the count of dropped requests
// changes; answers each request with one success per slave (odd ids succeed) and the message
// "<command>:<number of slaves>". Ends cleanly on SIGTERM or SIGINT.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "endpoint_support.hpp"
#include "transport/transport.hpp"

namespace
{

using namespace brenquil::test::endpoints;

volatile std::sig_atomic_t stop = 0;

void on_signal(int)
{
  stop = 1;
}

}  // namespace

int main(int argc, char ** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: cyclone_peer DOMAIN_ID\n");
    return 2;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  const brenquil::dds::EndpointConfig config =
    service_config(static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)));
  brenquil::dds::Error error;
  auto server = brenquil::dds::cyclonedds::create_server(config, error);
  if (!server) {
    std::fprintf(stderr, "cyclone_peer: %s\n", error.message.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  int status = 0;
  uint64_t reported = 0;
  while (!stop) {
    if (server->wait_for_request(std::chrono::milliseconds(20))) {
      Request request;
      brenquil::dds::RequestId id;
      for (Taken taken; (taken = server->take_request(id, &request.msg)) != Taken::none;) {
        if (taken != Taken::sample) {
          continue;
        }
        const Response response(expected_success(request.ids()),
          std::to_string(request.msg.command) + ":" + std::to_string(request.ids().size()));
        // As the server does: the reply waits (boundedly) for the caller's reader.
        if (!reply_when_matched(*server, id, &response.msg).ok()) {
          status = 1;
        }
      }
    }
    // Refused samples are counted without ever waking the wait, so this looks every round.
    if (const uint64_t dropped = server->dropped_samples(); dropped != reported) {
      reported = dropped;
      std::printf("dropped %llu\n", static_cast<unsigned long long>(dropped));
      std::fflush(stdout);
    }
  }
  return status;
}
