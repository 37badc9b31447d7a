// The small interface a middleware implements so that the service layer can carry requests and
// replies over it. One participant per server or client; the server's request reader and reply
// writer, and the client's request writer and reply reader, live in it. Endpoints are generic:
// they know the message types only through their introspection descriptors, and serialise
// straight from and into the caller's records with the shared CDR codec.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rosidl_typesupport_introspection_c/message_introspection.h"

namespace brenquil::dds
{

using MessageMembers = rosidl_typesupport_introspection_c__MessageMembers;

// What went wrong, for the C API's return code and error string.
enum class Code {
  ok,
  error,
  invalid_argument,
  bad_alloc,
  timeout,
  no_server,
  server_gone,
  bad_reply,
  unsupported_middleware,
  security,
  already_init,
};

struct [[nodiscard]] Error
{
  Code code = Code::ok;
  std::string message;

  static Error none() { return {}; }
  static Error make(Code code, std::string message) { return {code, std::move(message)}; }
  bool ok() const { return code == Code::ok; }
};

// A request's identity on the wire. `client` is the 16 bytes that name the calling client
// (Cyclone DDS: its 8-byte id in the first 8 bytes, the rest zero; Fast DDS: a GUID); a reply
// carries the identity of its request unchanged.
struct RequestId
{
  std::array<uint8_t, 16> client{};
  int64_t sequence = 0;
  // The writer the request came from as the middleware knows it (its instance handle), not as
  // the request names its caller: a requester can name a new caller in every request, but not
  // be a new writer. Callers take turns by it. Not on the wire; a reply ignores it.
  uint64_t writer = 0;
};

// The six enclave files a secured participant is given, as absolute paths.
struct SecurityFiles
{
  std::string identity_ca;     // identity_ca.cert.pem
  std::string certificate;     // cert.pem
  std::string private_key;     // key.pem
  std::string permissions_ca;  // permissions_ca.cert.pem
  std::string governance;      // governance.p7s
  std::string permissions;     // permissions.p7s
};

struct EndpointConfig
{
  uint32_t domain_id = 0;
  std::string service_name;  // as ROS 2 names it, "/slave_control"
  const MessageMembers * request_type = nullptr;
  const MessageMembers * response_type = nullptr;
  std::optional<SecurityFiles> security;  // unsecured when empty
  std::string enclave = "/";  // announced in the participant's USER_DATA, secured or not
  // How long peers count the participant as there after they last heard from it; zero leaves
  // the middleware's default (Cyclone DDS 10 s, Fast DDS 20 s).
  std::chrono::nanoseconds lease_duration{0};
  // ROS_LOCALHOST_ONLY=1: loopback only, whatever the middleware's own configuration says.
  bool localhost_only = false;
};

// INVALID_ARGUMENT unless `config` names a service and both message types: what every
// middleware's factory checks before it creates anything.
Error check_endpoint_config(const EndpointConfig & config);

// How long a server that is going waits for its last replies to be acknowledged: a reply
// written just before fini (serve | head) would otherwise be lost with the participant.
inline constexpr std::chrono::seconds kFinalReplyWait{1};

// ROS 2's rules for names (those of its topic names): '/'-separated tokens of letters, digits and
// '_', none empty or starting with a digit, no "__", no trailing '/'; the substitutions '~' and
// "{}" are not supported here and refused.
//
// `name` as a service name, resolved: a relative one against "/". Invalid: INVALID_ARGUMENT with a
// line naming the name and the rule it breaks.
Error resolve_service_name(std::string_view name, std::string & resolved);
// `name` as an enclave name, which must be absolute ("/" is one); `source` says where it came from.
Error check_enclave_name(std::string_view name, std::string_view source);

// Names on the wire, as ROS 2 Humble forms them.
std::string request_topic(
  std::string_view service_name);  // "/slave_control" -> "rq/slave_controlRequest"
std::string reply_topic(
  std::string_view service_name);  // "/slave_control" -> "rr/slave_controlReply"
// The namespace of `type` ("brenquil_interfaces__srv") with each "__" written as `separator`:
// how ROS 2 names the type on the wire ("::") and in its graph ("/"). Built by appending, which
// GCC 12's -Wrestrict does not misread as it does an in-place replace.
inline std::string joined_namespace(const MessageMembers & type, std::string_view separator)
{
  const std::string_view space = type.message_namespace_ ? type.message_namespace_ : "";
  std::string name;
  for (size_t at = 0; at < space.size();) {
    if (space.compare(at, 2, "__") == 0) {
      name += separator;
      at += 2;
    } else {
      name += space[at++];
    }
  }
  return name;
}

// "brenquil_interfaces__srv" and "SlaveControl_Request" ->
// "brenquil_interfaces::srv::dds_::SlaveControl_Request_"
std::string dds_type_name(const MessageMembers & type);

enum class Taken {
  sample,   // a sample was taken into the record
  none,     // nothing to take
  dropped,  // a malformed sample was removed and counted; try again
};

// What a server's request reader has refused or missed, from the middleware's own status.
struct ReaderLosses
{
  uint64_t lost = 0;      // sample-lost: requests the middleware knows never reached the reader
  uint64_t rejected = 0;  // sample-rejected: requests refused for the reader's resource limits
};

// How many requests a server's request reader holds before reliable delivery holds the callers'
// writers back (keep all within these limits, rather than keep last 10, which overwrites
// requests not yet taken). The other endpoints are reliable, volatile, keep last 10, but for
// Cyclone DDS's reply writer (kReplyWriterSamples).
constexpr int32_t kRequestReaderSamples = 256;

// How many replies a Cyclone DDS server's reply writer keeps (keep last) for readers that have
// not acknowledged them. With keep last 10, the replies to other busy callers pushed a reply out
// of the history before a reader that had missed it asked for it again (a caller's first reply
// may reach its reader before the writer's first heartbeat does, and is then asked for only after
// that heartbeat), and the reply was lost to that caller for good. As deep as the request reader,
// so that the server holds as many replies as requests at most; writes still never block.
constexpr int32_t kReplyWriterSamples = kRequestReaderSamples;

class ServerEndpoint
{
public:
  virtual ~ServerEndpoint() = default;

  // Blocks until a request may be taken or `timeout` passes; true when one may.
  virtual bool wait_for_request(std::chrono::nanoseconds timeout) = 0;
  // Called on a middleware thread whenever requests may be waiting, for a server that answers
  // there; requests that came before it was set do not call it. Setting an empty callback stops
  // the calls: it returns once a call in progress has finished. Not called once the endpoint is
  // destroyed.
  virtual Error on_request_available(std::function<void()> callback) = 0;
  // Takes the next request into `request`, an initialised record of the request type.
  virtual Taken take_request(RequestId & id, void * request) = 0;
  // Whether the reply reader of the caller of `id` is matched, without waiting: a reply written
  // before that is lost to it on the volatile topic.
  virtual bool reply_reader_matched(const RequestId & id) = 0;
  // Writes the reply to the request `id` at once, matched or not.
  virtual Error send_reply(const RequestId & id, const void * response) = 0;
  // Malformed requests dropped so far.
  virtual uint64_t dropped_samples() const = 0;
  virtual ReaderLosses reader_losses() = 0;
};

// An endpoint of a peer as the middleware identifies it in this process.
using EndpointId = std::array<uint8_t, 16>;
// A list of endpoints as it was at one moment; shared, so that handing it on copies nothing.
using EndpointList = std::shared_ptr<const std::vector<EndpointId>>;

class ClientEndpoint
{
public:
  virtual ~ClientEndpoint() = default;

  // Called on a middleware thread whenever replies may be waiting. Set before the first
  // request; not called any more once the endpoint is destroyed. Setting an empty callback
  // stops the calls: it returns once a call in progress has finished.
  virtual void on_reply_available(std::function<void()> callback) = 0;
  // Writes a request; `sequence` receives the number its reply will carry.
  virtual Error send_request(const void * request, int64_t & sequence) = 0;
  // Takes the next reply meant for this client into `response`, an initialised record of the
  // response type; replies to other clients are skipped. `sequence` gets the call's number.
  virtual Taken take_reply(int64_t & sequence, void * response) = 0;
  // A server is matched on both topics.
  virtual bool server_available() = 0;
  // Identities of the request readers matched now: a request written before this reached at most
  // these, and on the volatile topic a reader matched later never gets it. Null when the
  // middleware could not tell. Every call asks, so the list is made again only when the matches
  // changed.
  virtual EndpointList matched_request_readers() = 0;
  // Malformed replies dropped so far (a malformed reply to this client is dropped too; its call
  // times out).
  virtual uint64_t dropped_samples() const = 0;
};

enum class Middleware { fastdds, cyclonedds };

// The middleware named by `name` ("rmw_fastrtps_cpp" or "rmw_fastrtps_dynamic_cpp", both Fast DDS
// on the same wire, or "rmw_cyclonedds_cpp"), or by RMW_IMPLEMENTATION when `name` is null; Fast
// DDS when neither names one. Refuses other names with a line naming the value and its source.
Error choose_middleware(const char * name, Middleware & middleware);

std::unique_ptr<ServerEndpoint> create_server_endpoint(Middleware middleware,
  const EndpointConfig & config, Error & error);
std::unique_ptr<ClientEndpoint> create_client_endpoint(Middleware middleware,
  const EndpointConfig & config, Error & error);

// A middleware's endpoint made and opened: the configuration checked first, and no exception let
// out (bad_alloc becomes BAD_ALLOC, any other ERROR, each line starting with `middleware`).
template<typename Endpoint, typename Interface>
std::unique_ptr<Interface> open_endpoint(const char * middleware, const EndpointConfig & config,
  Error & error)
{
  try {
    error = check_endpoint_config(config);
    if (!error.ok()) {
      return nullptr;
    }
    auto endpoint = std::make_unique<Endpoint>();
    error = endpoint->open(config);
    if (!error.ok()) {
      return nullptr;
    }
    return endpoint;
  } catch (const std::bad_alloc &) {
    error = Error::make(Code::bad_alloc, std::string(middleware) + ": no memory for the endpoint");
  } catch (const std::exception & failure) {
    error = Error::make(Code::error, std::string(middleware) + ": " + failure.what());
  } catch (...) {
    error =
      Error::make(Code::error, std::string(middleware) + ": the endpoint could not be created");
  }
  return nullptr;
}

// Each middleware's own factory; create_*_endpoint picks one.
namespace cyclonedds
{
std::unique_ptr<ServerEndpoint> create_server(const EndpointConfig & config, Error & error);
std::unique_ptr<ClientEndpoint> create_client(const EndpointConfig & config, Error & error);
}  // namespace cyclonedds

namespace fastdds
{
std::unique_ptr<ServerEndpoint> create_server(const EndpointConfig & config, Error & error);
std::unique_ptr<ClientEndpoint> create_client(const EndpointConfig & config, Error & error);
}  // namespace fastdds

}  // namespace brenquil::dds
