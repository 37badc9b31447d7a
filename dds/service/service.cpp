#include "service/service.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "rcutils/allocator.h"

#include "security/preflight.hpp"
#include "security/settings.hpp"

namespace brenquil::dds
{

namespace
{

using Clock = std::chrono::steady_clock;

// The listener server whose lock this thread holds, if any: its handler may read the server's
// statistics, which would otherwise wait for the lock the handler's own thread holds.
thread_local const void * holding_server_lock = nullptr;

// Marks the calling thread as holding `server`'s lock for as long as it lives.
class HoldingLock
{
public:
  explicit HoldingLock(const void * server)
  : previous_(holding_server_lock)
  {
    holding_server_lock = server;
  }
  ~HoldingLock() { holding_server_lock = previous_; }
  HoldingLock(const HoldingLock &) = delete;
  HoldingLock & operator=(const HoldingLock &) = delete;

private:
  const void * previous_;
};

// How often a waiting call looks whether its server is still there: leaving is announced, so a
// server that stops is seen within this, one that dies within the middleware's lease.
constexpr auto kServerCheckInterval = std::chrono::milliseconds(50);

constexpr int64_t kMaxDomainId = 232;

// The endpoints wait for requests in slices no longer than this, whatever the timeout: no
// middleware's duration type need hold an unlimited one.
constexpr auto kLongestRequestWait = std::chrono::seconds(1);

// `timeout` from now; kNoTimeLimit, or anything past the clock's range, is never.
Clock::time_point deadline_after(std::chrono::nanoseconds timeout)
{
  const auto now = Clock::now();
  if (timeout >= Clock::time_point::max() - now) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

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

Error resolve_config(const ServiceMembers & service, int32_t domain_id, const char * service_name,
  const char * enclave, const char * middleware, ServiceConfig & config)
{
  if (Error error = choose_middleware(middleware, config.middleware); !error.ok()) {
    return error;
  }
  if (domain_id == -1) {
    if (Error error = domain_from_environment(config.endpoint.domain_id); !error.ok()) {
      return error;
    }
  } else if (domain_id < 0 || domain_id > kMaxDomainId) {
    return Error::make(Code::invalid_argument, "the domain id must be from 0 to 232");
  } else {
    config.endpoint.domain_id = static_cast<uint32_t>(domain_id);
  }
  if (Error error = resolve_service_name(service_name ? service_name : "/slave_control",
        config.endpoint.service_name);
      !error.ok())
  {
    return error;
  }
  if (enclave != nullptr && *enclave != '\0') {
    if (Error error = check_enclave_name(enclave, "the enclave option"); !error.ok()) {
      return error;
    }
  }
  // The option is a name whether or not security is on, as rcl checks it; the override is read
  // only with security on, as rcl reads it.
  const char * enabled = std::getenv("ROS_SECURITY_ENABLE");
  const char * override = std::getenv("ROS_SECURITY_ENCLAVE_OVERRIDE");
  if (enabled != nullptr && std::strcmp(enabled, "true") == 0 && override != nullptr &&
    *override != '\0')
  {
    if (Error error = check_enclave_name(override, "ROS_SECURITY_ENCLAVE_OVERRIDE"); !error.ok()) {
      return error;
    }
  }
  // As ROS 2 Humble reads it: only "1" restricts; anything else leaves the configuration alone.
  const char * localhost_only = std::getenv("ROS_LOCALHOST_ONLY");
  config.endpoint.localhost_only =
    localhost_only != nullptr && std::strcmp(localhost_only, "1") == 0;
  config.endpoint.request_type = service.request_members_;
  config.endpoint.response_type = service.response_members_;
  // ROS 2 announces the enclave it was given; the override only redirects the key lookup.
  config.endpoint.enclave = enclave != nullptr && *enclave != '\0' ? enclave : "/";
  if (Error error = resolve_security(enclave, config.endpoint.security); !error.ok()) {
    return error;
  }
  if (config.endpoint.security) {
    if (Error error = preflight_enclave(*config.endpoint.security, config.endpoint.domain_id,
          config.endpoint.service_name);
        !error.ok())
    {
      return error;
    }
  }
  return Error::none();
}

// -------------------------------------------------------------------------------------------------

std::unique_ptr<Server> Server::create(const ServiceConfig & config, Handler handler, Mode mode,
  Error & error)
{
  std::unique_ptr<Server> server(new (std::nothrow) Server);
  if (!server || !server->scratch_.create(*config.endpoint.request_type) ||
    !server->response_.create(*config.endpoint.response_type))
  {
    error = Error::make(Code::bad_alloc, "out of memory creating the server");
    return nullptr;
  }
  server->request_type_ = config.endpoint.request_type;
  server->response_type_ = config.endpoint.response_type;
  server->handler_ = std::move(handler);
  server->endpoint_ = create_server_endpoint(config.middleware, config.endpoint, error);
  if (!server->endpoint_) {
    return nullptr;
  }
  if (mode == Mode::listener) {
    server->mode_ = Mode::listener;
    try {
      server->flusher_ = std::thread([self = server.get()] { self->flush_loop(); });
    } catch (const std::bad_alloc &) {
      error = Error::make(Code::bad_alloc, "out of memory starting the server's thread");
      return nullptr;
    } catch (...) {
      error = Error::make(Code::error, "the server's thread could not be started");
      return nullptr;
    }
    Server * self = server.get();
    if (Error failed = server->endpoint_->on_request_available([self] { self->on_requests(); });
        !failed.ok())
    {
      error = failed;
      return nullptr;
    }
    // What came before the callback was in place calls nothing: it is answered here.
    self->on_requests();
  }
  return server;
}

Server::~Server()
{
  if (mode_ != Mode::listener) {
    return;
  }
  // Seen by a callback in progress without the lock it holds: it may be draining requests that
  // another of the middleware's threads keeps delivering, and would hold up fini as long.
  leaving_.store(true, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  pending_changed_.notify_all();
  if (flusher_.joinable()) {
    flusher_.join();
  }
  // Waits for a call in progress, which finds the server stopping; none comes after.
  if (endpoint_) {
    static_cast<void>(endpoint_->on_request_available({}));  // no caller to tell
  }
}

void Server::on_requests()
{
  // On the middleware's thread, which must never be unwound through. What running out of memory
  // interrupts is as after a spin's bad_alloc: the containers are whole, a request being moved is
  // lost with its record, and the rest is answered on the next arrival.
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      return;
    }
    const HoldingLock holding(this);
    const bool was_pending = !pending_.empty();
    size_t served = 0;
    size_t answered = 0;
    take_arrivals();
    // A reply that cannot be written is lost to its caller alone, whose call ends at its timeout
    // as for a reply lost on the way; the others are still answered.
    while (queued_ > 0 && !leaving_.load(std::memory_order_relaxed)) {
      const size_t before = served;
      static_cast<void>(serve_turns(served, std::numeric_limits<size_t>::max(), answered));
      if (served == before) {
        break;
      }
    }
    if (!was_pending && !pending_.empty()) {
      pending_changed_.notify_all();
    }
  } catch (...) {
  }
}

void Server::flush_loop()
{
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (pending_.empty()) {
      pending_changed_.wait(lock);
      continue;
    }
    pending_changed_.wait_for(lock, kPendingPoll);
    if (stopping_) {
      break;
    }
    size_t answered = 0;
    try {
      static_cast<void>(flush_pending(answered));  // a reply not written is its caller's loss alone
    } catch (...) {
      // Out of memory while looking: the replies stay kept and are looked at again.
    }
  }
}

std::unique_ptr<Record> Server::spare(std::vector<std::unique_ptr<Record>> & pool,
  const MessageMembers & type)
{
  if (!pool.empty()) {
    std::unique_ptr<Record> record = std::move(pool.back());
    pool.pop_back();
    return record;
  }
  auto record = std::make_unique<Record>();
  if (!record->create(type)) {
    return nullptr;
  }
  return record;
}

void Server::take_arrivals()
{
  while (!leaving_.load(std::memory_order_relaxed)) {
    // Everything is taken, and what finds no room refused and counted: a request left in the
    // reader would, once the reader is full, hold up Cyclone DDS's receive thread, and with it
    // every acknowledgement and discovery message of the participant.
    RequestId id;
    std::unique_ptr<Record> record = spare(spare_requests_, *request_type_);
    if (!record) {
      return;  // no memory: the rest waits in the reader
    }
    const Taken taken = endpoint_->take_request(id, record->get());
    if (taken != Taken::sample) {
      record->reset();
      spare_requests_.push_back(std::move(record));
      if (taken == Taken::none) {
        return;
      }
      continue;
    }
    const auto [entry, added] = queues_.try_emplace(id.writer);
    std::deque<Queued> & queue = entry->second;
    if (queue.size() >= kCallerQueue || queued_ >= kQueuedRequests) {
      ++refused_backlog_;
      if (added) {
        queues_.erase(entry);
      }
      record->reset();
      spare_requests_.push_back(std::move(record));
      continue;
    }
    // Its turn first: should the queue then fail to grow, a turn without a request is skipped,
    // where a request without a turn would wait for good.
    if (queue.empty()) {
      turns_.push_back(id.writer);
    }
    queue.push_back({id, std::move(record)});
    ++queued_;
  }
}

void Server::remember_without_reader(const Caller & caller)
{
  if (!without_reader_.insert(caller).second) {
    return;
  }
  without_reader_order_.push_back(caller);
  if (without_reader_order_.size() > kRememberedCallers) {
    without_reader_.erase(without_reader_order_.front());
    without_reader_order_.pop_front();
  }
}

Error Server::write_reply(const RequestId & id, const Record & response, size_t & answered)
{
  if (Error error = endpoint_->send_reply(id, response.get()); !error.ok()) {
    return error;
  }
  ++answered_;
  ++answered;
  return Error::none();
}

void Server::recycle(PendingReply & reply)
{
  reply.response->reset();
  spare_responses_.push_back(std::move(reply.response));
}

void Server::give_up(PendingReply & reply)
{
  ++replies_without_reader_;
  recycle(reply);
}

Error Server::flush_pending(size_t & answered)
{
  const auto now = Clock::now();
  // Looked at every kPendingPoll at most: each look asks the middleware about every caller
  // pending, which between rounds of a flood would be asked again and again.
  if (pending_.empty() || now < next_flush_) {
    return Error::none();
  }
  next_flush_ = now + kPendingPoll;
  // One look per caller: the match does not change within one pass.
  std::map<Caller, bool> matched;
  for (auto reply = pending_.begin(); reply != pending_.end();) {
    auto seen = matched.find(reply->id.client);
    if (seen == matched.end()) {
      seen = matched.emplace(reply->id.client, endpoint_->reply_reader_matched(reply->id)).first;
    }
    if (seen->second) {
      const Error error = write_reply(reply->id, *reply->response, answered);
      recycle(*reply);
      reply = pending_.erase(reply);
      if (!error.ok()) {
        return error;
      }
    } else if (now >= reply->deadline || without_reader_.count(reply->id.client) != 0) {
      remember_without_reader(reply->id.client);  // its next replies do not wait
      give_up(*reply);
      reply = pending_.erase(reply);
    } else {
      ++reply;
    }
  }
  return Error::none();
}

Error Server::answer(Queued & queued, size_t & answered)
{
  response_.reset();
  const bool handled = handler_(queued.request->get(), response_.get());
  queued.request->reset();
  spare_requests_.push_back(std::move(queued.request));
  if (!handled) {
    ++handler_failures_;
    return Error::none();
  }
  const Caller & caller = queued.id.client;
  if (endpoint_->reply_reader_matched(queued.id)) {
    without_reader_.erase(caller);  // its reader came after all; the order entry ages out
    return write_reply(queued.id, response_, answered);
  }
  if (without_reader_.count(caller) != 0) {
    ++replies_without_reader_;
    return Error::none();
  }
  if (pending_.size() >= kPendingReplies) {
    give_up(pending_.front());  // the oldest waits no longer, rather than keeping without bound
    pending_.pop_front();
  }
  std::unique_ptr<Record> kept = spare(spare_responses_, *response_type_);
  if (!kept) {
    // No memory to keep it: let go now, which is what waiting in vain would have come to.
    ++replies_without_reader_;
    return Error::none();
  }
  swap_records(kept->get(), response_.get(), response_type_->size_of_);
  pending_.push_back({queued.id, std::move(kept), Clock::now() + kReplyReaderWait});
  return Error::none();
}

Error Server::spin(std::chrono::nanoseconds timeout, size_t & answered)
{
  answered = 0;
  if (mode_ == Mode::listener) {
    return Error::make(Code::invalid_argument,
      "server_spin: this server answers on the middleware's thread and is not spun");
  }
  // The queues are the spinning thread's alone; a second spinner would take and free the same
  // requests.
  if (spinning_.exchange(true, std::memory_order_acquire)) {
    return Error::make(Code::invalid_argument,
      "server_spin: another thread is spinning this server (one thread at a time)");
  }
  struct Done
  {
    std::atomic<bool> & spinning;
    ~Done() { spinning.store(false, std::memory_order_release); }
  } done{spinning_};
  try {
    return serve(timeout, answered);
  } catch (const std::bad_alloc &) {
    // The containers here are left whole (a request being moved is lost with its record), so the
    // next spin goes on from where this one stopped.
    return Error::make(Code::bad_alloc, "out of memory while serving requests");
  }
}

Error Server::serve(std::chrono::nanoseconds timeout, size_t & answered)
{
  // Matching is not signalled, so while replies are pending the wait is cut into slices after
  // each of which they are looked at again.
  const auto start = Clock::now();
  const auto deadline =
    timeout >= Clock::time_point::max() - start ? Clock::time_point::max() : start + timeout;
  // A spin ends once it has taken requests and none of their replies is still kept, or at its
  // deadline: a reply kept for its caller's reader goes out within the spin that took its
  // request whenever the spin has the time, so that one spin without limit answers its request.
  size_t served = 0;
  for (;;) {
    for (;;) {
      if (Error error = flush_pending(answered); !error.ok()) {
        return error;
      }
      if (queued_ > 0) {
        break;
      }
      if (served > 0 && pending_.empty()) {
        return Error::none();
      }
      const auto now = Clock::now();
      const std::chrono::nanoseconds left =
        deadline > now ? deadline - now : std::chrono::nanoseconds(0);
      // No slice longer than kLongestRequestWait: no middleware's duration type need hold an
      // unlimited wait (kNoTimeLimit).
      const std::chrono::nanoseconds slice = std::min<std::chrono::nanoseconds>(
        pending_.empty() ? left : std::min<std::chrono::nanoseconds>(left, kPendingPoll),
        kLongestRequestWait);
      if (endpoint_->wait_for_request(slice)) {
        break;
      }
      if (slice >= left) {
        return flush_pending(answered);
      }
    }
    take_arrivals();
    if (Error error = serve_turns(served, kQueuedRequests, answered); !error.ok()) {
      return error;
    }
    if (Error error = flush_pending(answered); !error.ok()) {
      return error;
    }
    if (served >= kQueuedRequests || pending_.empty() || Clock::now() >= deadline) {
      return Error::none();
    }
  }
}

Error Server::serve_turns(size_t & served, size_t limit, size_t & answered)
{
  // One request per caller each round; between rounds new arrivals join and pending replies
  // whose readers came go out.
  size_t round_left = turns_.size();
  while (!turns_.empty() && served < limit && !leaving_.load(std::memory_order_relaxed)) {
    const Writer writer = turns_.front();
    turns_.pop_front();
    auto queue = queues_.find(writer);
    if (queue != queues_.end() && queue->second.empty()) {
      queues_.erase(queue);  // a turn whose request never got queued
    } else if (queue != queues_.end()) {
      Queued queued = std::move(queue->second.front());
      queue->second.pop_front();
      --queued_;
      ++served;
      if (queue->second.empty()) {
        queues_.erase(queue);
      } else {
        turns_.push_back(writer);
      }
      if (Error error = answer(queued, answered); !error.ok()) {
        return error;
      }
    }
    if (--round_left == 0) {
      take_arrivals();
      if (Error error = flush_pending(answered); !error.ok()) {
        return error;
      }
      round_left = turns_.size();
    }
  }
  return Error::none();
}

Server::Statistics Server::statistics() const
{
  // Asked of the middleware without the lock: Fast DDS calls a listener server's callback, which
  // waits for the lock, holding its reader's own, which the middleware's counters need.
  const ReaderLosses losses = endpoint_->reader_losses();
  const uint64_t dropped = endpoint_->dropped_samples();
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (mode_ == Mode::listener && holding_server_lock != this) {
    lock.lock();  // the counters change on the middleware's thread
  }
  return {answered_, dropped, handler_failures_, refused_backlog_, losses.lost, losses.rejected,
    replies_without_reader_};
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
  client->endpoint_->on_reply_available([self] { self->take_replies(); });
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
  const auto deadline = deadline_after(timeout);
  for (;;) {
    if (endpoint_->server_available()) {
      return Error::none();
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return Error::make(Code::timeout, "no server appeared within the timeout");
    }
    // Matching is not signalled to us; a short poll finds it soon enough.
    std::this_thread::sleep_for(
      std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(5)));
  }
}

void Client::take_replies()
{
  size_t delivered = 0;
  // Called by the middleware, which must never be unwound through: it may hold its own locks
  // (Cyclone DDS delivers to a reader of the same process on the writer's thread, inside
  // dds_write). A reply that could not be kept for its call is lost; that call ends at its
  // timeout, as for a reply lost on the way.
  try {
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
  } catch (...) {
  }
  if (delivered != 0) {
    replied_.notify_all();
  }
}

void Client::deliver(int64_t sequence, bool malformed, Record & reply)
{
  const auto found = std::find_if(pending_.begin(), pending_.end(),
    [sequence](const auto & waiting) { return waiting.first == sequence; });
  if (found != pending_.end()) {
    Pending & call = *found->second;
    call.malformed = malformed;
    if (!malformed) {
      swap_records(reply.get(), call.response, response_type_->size_of_);
    }
    call.done = true;
    *found = pending_.back();
    pending_.pop_back();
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

bool Client::any_still_matched(const std::vector<EndpointId> & reached)
{
  const EndpointList matched = endpoint_->matched_request_readers();
  if (!matched) {
    return true;  // cannot tell: the call waits on
  }
  return std::any_of(reached.begin(), reached.end(), [&](const EndpointId & reader) {
    return std::find(matched->begin(), matched->end(), reader) != matched->end();
  });
}

void Client::withdraw(int64_t sequence)
{
  const auto found = std::find_if(pending_.begin(), pending_.end(),
    [sequence](const auto & waiting) { return waiting.first == sequence; });
  if (found != pending_.end()) {
    *found = pending_.back();
    pending_.pop_back();
  }
}

Error Client::call(const void * request, void * response, std::chrono::nanoseconds timeout)
{
  const auto deadline = deadline_after(timeout);
  if (!endpoint_->server_available()) {
    return Error::make(Code::no_server, "no server is available for the service");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sending_;
  }
  // Written without the lock: a write may wait for acknowledgements, which the middleware's
  // thread must be free to process. A write that throws still ends this call's sending.
  int64_t sequence = 0;
  Error sent;
  // The servers the request reached, listed once it is written: one matched later never gets it
  // on the volatile topic, so the call's server is gone once these all are, whoever came since.
  EndpointList reached;
  try {
    sent = endpoint_->send_request(request, sequence);
    if (sent.ok()) {
      reached = endpoint_->matched_request_readers();
    }
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    --sending_;
    throw;
  }

  Pending call{response, false, false};
  std::unique_lock<std::mutex> lock(mutex_);
  --sending_;
  if (!sent.ok()) {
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
    pending_.emplace_back(sequence, &call);
  }
  if (sending_ == 0) {
    early_.clear();  // nobody is left who could claim them
  }

  while (!call.done) {
    const auto now = Clock::now();
    if (now >= deadline) {
      withdraw(sequence);
      return Error::make(Code::timeout,
        "no reply came within the timeout (the request was sent: the server may have acted "
        "on it)");
    }
    replied_.wait_until(lock, std::min(deadline, now + kServerCheckInterval));
    if (call.done) {
      break;
    }
    // Asked without the lock, which is never held across the middleware's own calls. Should the
    // middleware throw, the call is withdrawn first: its record lives in this frame.
    lock.unlock();
    bool server_there = false;
    try {
      server_there = endpoint_->server_available() &&
        (!reached || reached->empty() || any_still_matched(*reached));
    } catch (...) {
      lock.lock();
      withdraw(sequence);
      throw;
    }
    lock.lock();
    if (!server_there && !call.done) {
      withdraw(sequence);
      return Error::make(Code::server_gone,
        "the server went away before it replied (the request was sent: it may have acted "
        "on it)");
    }
  }
  if (call.malformed) {
    return Error::make(Code::bad_reply, "the reply could not be decoded");
  }
  return Error::none();
}

}  // namespace brenquil::dds
