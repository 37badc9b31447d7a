#include "service/service.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "rcutils/allocator.h"

#ifdef BRENQUIL_DDS_HAVE_SECURITY_SETTINGS
#include "security/preflight.hpp"
#include "security/settings.hpp"
#endif

namespace brenquil::dds
{

namespace
{

using Clock = std::chrono::steady_clock;

// How often a waiting call looks whether its server is still there: leaving is announced, so a
// server that stops is seen within this, one that dies within the middleware's lease.
constexpr auto kServerCheckInterval = std::chrono::milliseconds(50);

constexpr int64_t kMaxDomainId = 232;

// Records of one type own their storage through pointers only, so exchanging their bytes
// exchanges their contents.
void swap_records(void * lhs, void * rhs, size_t size)
{
  auto * a = static_cast<unsigned char *>(lhs);
  auto * b = static_cast<unsigned char *>(rhs);
  std::swap_ranges(a, a + size, b);
}

Error domain_from_environment(uint32_t & domain)
{
  const char * text = std::getenv("ROS_DOMAIN_ID");
  domain = 0;
  if (text == nullptr || *text == '\0') {
    return Error::none();
  }
  char * end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0 || value > kMaxDomainId) {
    return Error::make(Code::invalid_argument, "ROS_DOMAIN_ID is not a domain id from 0 to 232");
  }
  domain = static_cast<uint32_t>(value);
  return Error::none();
}

}  // namespace

Record::~Record()
{
  if (data_ != nullptr) {
    type_->fini_function(data_);
    const rcutils_allocator_t allocator = rcutils_get_default_allocator();
    allocator.deallocate(data_, allocator.state);
  }
}

bool Record::create(const MessageMembers & type)
{
  const rcutils_allocator_t allocator = rcutils_get_default_allocator();
  void * data = allocator.zero_allocate(1, type.size_of_, allocator.state);
  if (data == nullptr) {
    return false;
  }
  type.init_function(data, ROSIDL_RUNTIME_C_MSG_INIT_ALL);
  type_ = &type;
  data_ = data;
  return true;
}

void Record::reset()
{
  type_->fini_function(data_);
  std::memset(data_, 0, type_->size_of_);
  type_->init_function(data_, ROSIDL_RUNTIME_C_MSG_INIT_ALL);
}

Error resolve_config(
  const ServiceMembers & service, int32_t domain_id, const char * service_name,
  const char * enclave, const char * middleware, ServiceConfig & config)
{
  if (Error error = choose_middleware(middleware, config.middleware)) {
    return error;
  }
  if (domain_id == -1) {
    if (Error error = domain_from_environment(config.endpoint.domain_id)) {
      return error;
    }
  } else if (domain_id < 0 || domain_id > kMaxDomainId) {
    return Error::make(Code::invalid_argument, "the domain id must be from 0 to 232");
  } else {
    config.endpoint.domain_id = static_cast<uint32_t>(domain_id);
  }
  config.endpoint.service_name = service_name ? service_name : "/slave_control";
  if (config.endpoint.service_name.empty()) {
    return Error::make(Code::invalid_argument, "the service name is empty");
  }
  config.endpoint.request_type = service.request_members_;
  config.endpoint.response_type = service.response_members_;
  // ROS 2 announces the enclave it was given; the override only redirects the key lookup.
  config.endpoint.enclave = enclave != nullptr && *enclave != '\0' ? enclave : "/";
#ifdef BRENQUIL_DDS_HAVE_SECURITY_SETTINGS
  if (Error error = resolve_security(enclave, config.endpoint.security)) {
    return error;
  }
  if (config.endpoint.security) {
    if (Error error = preflight_enclave(*config.endpoint.security, config.endpoint.domain_id,
        config.endpoint.service_name))
    {
      return error;
    }
  }
#else
  (void)enclave;
#endif
  return Error::none();
}

// -------------------------------------------------------------------------------------------------

std::unique_ptr<Server> Server::create(const ServiceConfig & config, Handler handler, Error & error)
{
  std::unique_ptr<Server> server(new (std::nothrow) Server);
  if (!server || !server->request_.create(*config.endpoint.request_type) ||
    !server->response_.create(*config.endpoint.response_type))
  {
    error = Error::make(Code::bad_alloc, "out of memory creating the server");
    return nullptr;
  }
  server->handler_ = std::move(handler);
  server->endpoint_ = create_server_endpoint(config.middleware, config.endpoint, error);
  if (!server->endpoint_) {
    return nullptr;
  }
  return server;
}

Error Server::spin(std::chrono::nanoseconds timeout, size_t & answered)
{
  answered = 0;
  if (!endpoint_->wait_for_request(timeout)) {
    return Error::none();
  }
  for (;;) {
    RequestId id;
    const Taken taken = endpoint_->take_request(id, request_.get());
    if (taken == Taken::none) {
      return Error::none();
    }
    if (taken == Taken::dropped) {
      continue;
    }
    response_.reset();
    if (!handler_(request_.get(), response_.get())) {
      ++handler_failures_;
      continue;
    }
    if (Error error = endpoint_->send_reply(id, response_.get())) {
      return error;
    }
    ++answered_;
    ++answered;
  }
}

Server::Statistics Server::statistics() const
{
  return {answered_, endpoint_->dropped_samples(), handler_failures_};
}

// -------------------------------------------------------------------------------------------------

std::unique_ptr<Client> Client::create(const ServiceConfig & config, Error & error)
{
  std::unique_ptr<Client> client(new (std::nothrow) Client);
  if (!client || !client->scratch_.create(*config.endpoint.response_type)) {
    error = Error::make(Code::bad_alloc, "out of memory creating the client");
    return nullptr;
  }
  client->response_type_ = config.endpoint.response_type;
  client->endpoint_ = create_client_endpoint(config.middleware, config.endpoint, error);
  if (!client->endpoint_) {
    return nullptr;
  }
  Client * self = client.get();
  client->endpoint_->on_reply_available([self] {self->take_replies();});
  return client;
}

Client::~Client()
{
  // No middleware thread may be in take_replies() once the endpoint is going: it reads
  // endpoint_, which unique_ptr::reset() clears before the endpoint's destructor waits for that
  // thread. Stopping the callback first waits for a call in progress while all is intact.
  if (endpoint_) {
    endpoint_->on_reply_available({});
  }
  endpoint_.reset();
}

Error Client::wait_for_server(std::chrono::nanoseconds timeout)
{
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (endpoint_->server_available()) {
      return Error::none();
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return Error::make(Code::timeout, "no server appeared within the timeout");
    }
    // Matching is not signalled to us; a short poll finds it soon enough.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now,
      std::chrono::milliseconds(5)));
  }
}

void Client::take_replies()
{
  size_t delivered = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (;;) {
      int64_t sequence = 0;
      const Taken taken = endpoint_->take_reply(sequence, scratch_.get());
      if (taken == Taken::none) {
        break;
      }
      deliver(sequence, taken == Taken::dropped, scratch_);
      ++delivered;
    }
  }
  if (delivered != 0) {
    replied_.notify_all();
  }
}

void Client::deliver(int64_t sequence, bool malformed, Record & reply)
{
  const auto found = pending_.find(sequence);
  if (found != pending_.end()) {
    Pending & call = *found->second;
    call.malformed = malformed;
    if (!malformed) {
      swap_records(reply.get(), call.response, response_type_->size_of_);
    }
    call.done = true;
    pending_.erase(found);
    return;
  }
  if (sending_ == 0 || malformed || sequence == 0) {
    return;  // a reply to a call that has given up, or to none of ours
  }
  auto kept = std::make_unique<Record>();
  if (kept->create(*response_type_)) {
    swap_records(reply.get(), kept->get(), response_type_->size_of_);
    early_[sequence] = std::move(kept);
  }
}

Error Client::call(const void * request, void * response, std::chrono::nanoseconds timeout)
{
  const auto deadline = Clock::now() + timeout;
  if (!endpoint_->server_available()) {
    return Error::make(Code::no_server, "no server is available for the service");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sending_;
  }
  // Written without the lock: a write may wait for acknowledgements, which the middleware's
  // thread must be free to process.
  int64_t sequence = 0;
  const Error sent = endpoint_->send_request(request, sequence);

  Pending call{response, false, false};
  std::unique_lock<std::mutex> lock(mutex_);
  --sending_;
  if (sent) {
    if (sending_ == 0) {
      early_.clear();
    }
    return sent;
  }
  const auto early = early_.find(sequence);
  if (early != early_.end()) {
    swap_records(early->second->get(), response, response_type_->size_of_);
    call.done = true;
    early_.erase(early);
  } else {
    pending_.emplace(sequence, &call);
  }
  if (sending_ == 0) {
    early_.clear();  // nobody is left who could claim them
  }

  while (!call.done) {
    const auto now = Clock::now();
    if (now >= deadline) {
      pending_.erase(sequence);
      return Error::make(Code::timeout, "no reply came within the timeout");
    }
    replied_.wait_until(lock, std::min(deadline, now + kServerCheckInterval));
    if (call.done) {
      break;
    }
    // Asked without the lock, which is never held across the middleware's own calls.
    lock.unlock();
    const bool server_there = endpoint_->server_available();
    lock.lock();
    if (!server_there && !call.done) {
      pending_.erase(sequence);
      return Error::make(Code::server_gone, "the server went away before it replied");
    }
  }
  if (call.malformed) {
    return Error::make(Code::bad_reply, "the reply could not be decoded");
  }
  return Error::none();
}

}  // namespace brenquil::dds
