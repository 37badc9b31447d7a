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

  // Runs on the middleware's thread whenever replies may be waiting: takes each at once and
  // hands it to its call. Replies are taken as they come, not when a caller wakes, because the
  // reply reader keeps only the last ten samples of every client's replies: a caller slow to
  // wake would find its own pushed out by the others'.
  void take_replies();
  // Hands `reply` (a record of the response type) to the call with `sequence`, or keeps it for a
  // call that has sent its request but not yet registered. Called holding `mutex_`.
  void deliver(int64_t sequence, bool malformed, Record & reply);

  // Guards everything below. It is never held across a middleware call other than the takes of
  // take_replies(), which only the middleware's thread makes: a caller holding it never waits
  // for the middleware, so the middleware's thread may always wait for it.
  std::mutex mutex_;
  std::condition_variable replied_;
  std::unordered_map<int64_t, Pending *> pending_;
  // Calls between writing their request and registering for its reply, and the replies that
  // came for them in that moment.
  size_t sending_ = 0;
  std::unordered_map<int64_t, std::unique_ptr<Record>> early_;
  Record scratch_;
  const MessageMembers * response_type_ = nullptr;

  // Last, so that it is destroyed first: no callback runs once the members above are gone.
  std::unique_ptr<ClientEndpoint> endpoint_;
};

}  // namespace brenquil::dds
