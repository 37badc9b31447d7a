// What the endpoint tests of both middlewares and their peer program share: the service's
// configuration, SlaveControl records that finalise themselves, the test server's answer, and
// waiting for requests and replies.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brenquil_interfaces/srv/detail/slave_control__functions.h"
#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "transport/transport.hpp"

namespace brenquil::test::endpoints
{

// What the tests name, for those that take this namespace.
using namespace std::chrono_literals;
using dds::ClientEndpoint;
using dds::Code;
using dds::EndpointConfig;
using dds::Error;
using dds::MessageMembers;
using dds::RequestId;
using dds::ServerEndpoint;
using dds::Taken;
using Bytes = std::vector<uint8_t>;

constexpr auto kDiscovery = 10s;
constexpr auto kDelivery = 10s;

inline const MessageMembers & request_type()
{
  return *static_cast<const MessageMembers *>(
    rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Request()
      ->data);
}

inline const MessageMembers & response_type()
{
  return *static_cast<const MessageMembers *>(
    rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Response()
      ->data);
}

// The test service, /slave_control, on `domain_id`.
inline dds::EndpointConfig service_config(uint32_t domain_id)
{
  dds::EndpointConfig config;
  config.domain_id = domain_id;
  config.service_name = "/slave_control";
  config.request_type = &request_type();
  config.response_type = &response_type();
  return config;
}

struct Request
{
  brenquil_interfaces__srv__SlaveControl_Request msg;
  Request() { brenquil_interfaces__srv__SlaveControl_Request__init(&msg); }
  Request(const std::vector<uint8_t> & ids, uint8_t command)
  : Request()
  {
    rosidl_runtime_c__uint8__Sequence__fini(&msg.slave_ids);
    rosidl_runtime_c__uint8__Sequence__init(&msg.slave_ids, ids.size());
    std::copy(ids.begin(), ids.end(), msg.slave_ids.data);
    msg.command = command;
  }
  ~Request() { brenquil_interfaces__srv__SlaveControl_Request__fini(&msg); }
  Request(const Request &) = delete;
  Request & operator=(const Request &) = delete;
  std::vector<uint8_t> ids() const
  {
    return std::vector<uint8_t>(msg.slave_ids.data, msg.slave_ids.data + msg.slave_ids.size);
  }
};

struct Response
{
  brenquil_interfaces__srv__SlaveControl_Response msg;
  Response() { brenquil_interfaces__srv__SlaveControl_Response__init(&msg); }
  Response(const std::vector<bool> & success, const std::string & message)
  : Response()
  {
    rosidl_runtime_c__boolean__Sequence__fini(&msg.success);
    rosidl_runtime_c__boolean__Sequence__init(&msg.success, success.size());
    std::copy(success.begin(), success.end(), msg.success.data);
    rosidl_runtime_c__String__assignn(&msg.message, message.data(), message.size());
  }
  ~Response() { brenquil_interfaces__srv__SlaveControl_Response__fini(&msg); }
  Response(const Response &) = delete;
  Response & operator=(const Response &) = delete;
  std::vector<bool> success() const
  {
    return std::vector<bool>(msg.success.data, msg.success.data + msg.success.size);
  }
  std::string message() const { return {msg.message.data, msg.message.size}; }
};

// The test server's successes, derived from the request alone: one per slave, odd ids succeed.
inline std::vector<bool> expected_success(const std::vector<uint8_t> & ids)
{
  std::vector<bool> success;
  for (uint8_t id : ids) {
    success.push_back((id & 1) != 0);
  }
  return success;
}

// Wakes the test when the client's callback says replies may be waiting.
class ReplySignal
{
public:
  void attach(ClientEndpoint & client)
  {
    client.on_reply_available([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
      changed_.notify_all();
    });
  }

  // Takes a reply, waiting on the callback between tries, until one is there or `timeout` passes.
  Taken take(ClientEndpoint & client, int64_t & sequence, Response & response,
    std::chrono::nanoseconds timeout = kDelivery)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen = generation_;
      }
      const Taken taken = client.take_reply(sequence, &response.msg);
      if (taken != Taken::none) {
        return taken;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
        return Taken::none;
      }
    }
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t generation_ = 0;
};

// Takes a request, waiting for one between tries, until one is there or `timeout` passes.
inline Taken take_request_within(ServerEndpoint & server, RequestId & id, Request & request,
  std::chrono::nanoseconds timeout = kDelivery)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.wait_for_request(100ms)) {
      const Taken taken = server.take_request(id, &request.msg);
      if (taken != Taken::none) {
        return taken;
      }
    }
  }
  return Taken::none;
}

// Sends `sent` from `client` and takes it at `server` into `received`, within kDelivery; false
// when either failed. `sequence` gets the call's number, `id` the identity the server took it
// under.
inline bool send_and_take(ClientEndpoint & client, const Request & sent, int64_t & sequence,
  ServerEndpoint & server, RequestId & id, Request & received)
{
  return client.send_request(&sent.msg, sequence).ok() &&
    take_request_within(server, id, received) == Taken::sample;
}

template<typename Condition>
bool eventually(Condition condition, std::chrono::nanoseconds timeout = kDiscovery);

// Writes a reply as the server does: once the caller's reply reader is matched (within
// kDiscovery), or anyway after that. The endpoint itself writes at once.
inline dds::Error reply_when_matched(ServerEndpoint & server, const RequestId & id,
  const void * reply)
{
  eventually([&] { return server.reply_reader_matched(id); }, kDiscovery);
  return server.send_reply(id, reply);
}

template<typename Condition>
bool eventually(Condition condition, std::chrono::nanoseconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace brenquil::test::endpoints
