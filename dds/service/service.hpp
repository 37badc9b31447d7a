// A service's server and client over a middleware's endpoints, for any request and response the
// introspection descriptors describe. The C API binds them to SlaveControl.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "rosidl_typesupport_introspection_c/service_introspection.h"

#include "transport/transport.hpp"

namespace brenquil::dds
{

using ServiceMembers = rosidl_typesupport_introspection_c__ServiceMembers;

// A message record known only through its descriptor: storage from the rcutils default
// allocator, set up by init_function and released by fini_function.
class Record
{
public:
  Record() = default;
  Record(const Record &) = delete;
  Record & operator=(const Record &) = delete;
  ~Record();

  // Obtains and initialises a record of `type`; false when storage cannot be had.
  bool create(const MessageMembers & type);
  // Finalises and initialises it again, leaving an empty record of the same type.
  void reset();

  void * get() const {return data_;}

private:
  const MessageMembers * type_ = nullptr;
  void * data_ = nullptr;
};

// Where a server or client joins, after the options and the environment have been read.
struct ServiceConfig
{
  Middleware middleware = Middleware::fastdds;
  EndpointConfig endpoint;
};

// Reads the options the C API takes, and the environment where they defer to it
// (RMW_IMPLEMENTATION, ROS_DOMAIN_ID, the ROS_SECURITY_* settings).
Error resolve_config(
  const ServiceMembers & service, int32_t domain_id, const char * service_name,
  const char * enclave, const char * middleware, ServiceConfig & config);

class Server
{
public:
  // Fills the response (an empty record) from the request; false sends no reply.
  using Handler = std::function<bool (const void * request, void * response)>;

  struct Statistics
  {
    uint64_t answered = 0;
    uint64_t dropped_malformed = 0;
    uint64_t handler_failures = 0;
  };

  static std::unique_ptr<Server> create(const ServiceConfig & config, Handler handler, Error & error);

  // Waits up to `timeout` for requests, then answers all that have arrived.
  Error spin(std::chrono::nanoseconds timeout, size_t & answered);
  Statistics statistics() const;

private:
  Server() = default;

  Handler handler_;
  Record request_;
  Record response_;
  uint64_t answered_ = 0;
  uint64_t handler_failures_ = 0;
  std::unique_ptr<ServerEndpoint> endpoint_;
};

class Client
{
public:
  static std::unique_ptr<Client> create(const ServiceConfig & config, Error & error);
  Client(const Client &) = delete;
  Client & operator=(const Client &) = delete;
  ~Client();

  Error wait_for_server(std::chrono::nanoseconds timeout);
  // Sends `request` and waits for its reply, which replaces the contents of `response`. Safe to
  // call from several threads at once.
  Error call(const void * request, void * response, std::chrono::nanoseconds timeout);

private:
  Client() = default;

  // A call waiting for its reply.
  struct Pending
  {
    void * response = nullptr;
    bool done = false;
    bool malformed = false;
  };

  // Takes every reply there is and hands each to its call; returns how many calls it completed.
  // Called holding `state_mutex_`.
  size_t drain_replies();
  // Wakes every waiting call; `replies_` says something may be waiting to be taken.
  void signal();

  // The middleware's thread only ever takes `signal_mutex_`, and only for a moment: it may hold
  // its own locks when it tells us of replies, so it must never wait for a thread that is
  // inside the middleware taking them.
  std::mutex signal_mutex_;
  std::condition_variable signal_cv_;
  uint64_t generation_ = 0;

  // Calls in flight and the record replies are taken into before they reach their call.
  std::mutex state_mutex_;
  std::unordered_map<int64_t, Pending *> pending_;
  Record scratch_;
  size_t response_size_ = 0;

  // Last, so that it is destroyed first: no callback runs once the members above are gone.
  std::unique_ptr<ClientEndpoint> endpoint_;
};

}  // namespace brenquil::dds
