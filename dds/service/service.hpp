// A service's server and client over a middleware's endpoints, for any request and response the
// introspection descriptors describe. The C API binds them to SlaveControl.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rosidl_typesupport_introspection_c/service_introspection.h"

#include "transport/transport.hpp"

namespace brenquil::dds
{

using ServiceMembers = rosidl_typesupport_introspection_c__ServiceMembers;

// The timeout of a wait without limit (the C API's negative timeouts).
inline constexpr std::chrono::nanoseconds kNoTimeLimit = std::chrono::nanoseconds::max();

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

  void * get() const { return data_; }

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
// (RMW_IMPLEMENTATION, ROS_DOMAIN_ID, ROS_LOCALHOST_ONLY, the ROS_SECURITY_* settings), and
// checks the names: all before any participant exists.
Error resolve_config(const ServiceMembers & service, int32_t domain_id, const char * service_name,
  const char * enclave, const char * middleware, ServiceConfig & config);

// Answers requests on the thread that spins it, so that a handler never runs concurrently with
// itself. What one caller does cannot hold up another:
//  - Requests are taken from the reader into a queue per caller (at most kCallerQueue waiting;
//    beyond that a caller's requests are refused and counted) and answered taking turns, one
//    request per caller in each round, so that a caller's backlog costs others at most one
//    request each time round. A caller here is a request writer, as the middleware knows it:
//    naming another caller in each request buys no more turns.
//  - A reply whose caller's reply reader is not matched yet is kept pending, up to
//    kReplyReaderWait, and written as soon as the reader is there; spinning goes on meanwhile.
//    A reply whose reader never came is not written at all: on the volatile reply topic a
//    reader matched after the write never gets it, so it would reach only the other callers'
//    readers, where under a flood of such replies it pushed their own replies out. A caller whose
//    reader never came is remembered (the kRememberedCallers most recent), and its replies are
//    let go at once from then on, until its reader is there.
//
// A listener server answers on the middleware's own thread instead, as requests arrive, with the
// same turns, bounds and kept replies: everything the server does is done holding one lock, so
// that its handler still never runs concurrently with itself or with anything else of the server.
// A thread of its own writes the kept replies whose readers come, and lets go those whose wait
// ran out; it never runs the handler.
class Server
{
public:
  // Fills the response (an empty record) from the request; false sends no reply.
  using Handler = std::function<bool(const void * request, void * response)>;

  enum class Mode { spin, listener };

  struct Statistics
  {
    uint64_t answered = 0;
    uint64_t dropped_malformed = 0;
    uint64_t handler_failures = 0;
    uint64_t refused_backlog = 0;
    uint64_t lost = 0;
    uint64_t rejected = 0;
    uint64_t replies_without_reader = 0;
  };

  // Requests of one caller waiting to be answered, beyond which its new ones are refused.
  static constexpr size_t kCallerQueue = 16;
  // Requests of all callers waiting; beyond it requests are refused and counted as well.
  static constexpr size_t kQueuedRequests = 256;
  // How long a reply waits for its caller's reply reader. Discovery of a new client's reader
  // took over 500 ms with 33 participants starting at once; waiting costs nobody else now, so
  // the bound is generous (ROS 2 waits 100 ms, blocking).
  static constexpr std::chrono::milliseconds kReplyReaderWait{5000};
  // How often pending replies are looked at while some are kept.
  static constexpr std::chrono::milliseconds kPendingPoll{5};
  // Replies waiting for their callers' readers; beyond it the oldest is given up.
  static constexpr size_t kPendingReplies = 256;
  // Callers remembered as having shown no reply reader within kReplyReaderWait.
  static constexpr size_t kRememberedCallers = 256;

  static std::unique_ptr<Server> create(const ServiceConfig & config, Handler handler, Mode mode,
    Error & error);
  Server(const Server &) = delete;
  Server & operator=(const Server &) = delete;
  // A listener server's: stops its thread and the middleware's calls, waiting for one in progress.
  ~Server();

  // Waits up to `timeout` (kNoTimeLimit: without limit) for requests, then answers those that
  // have arrived, taking turns among callers, at most kQueuedRequests in one spin; within the
  // timeout it goes on until none of their replies is kept. `answered` counts the replies
  // written.
  // A listener server is not spun: INVALID_ARGUMENT.
  Error spin(std::chrono::nanoseconds timeout, size_t & answered);
  Statistics statistics() const;

private:
  using Caller = std::array<uint8_t, 16>;  // whom a reply goes to (RequestId::client)
  using Writer = uint64_t;                 // whose turn a request waits for (RequestId::writer)

  struct Queued
  {
    RequestId id;
    std::unique_ptr<Record> request;
  };

  struct PendingReply
  {
    RequestId id;
    std::unique_ptr<Record> response;
    std::chrono::steady_clock::time_point deadline;
  };

  Server() = default;

  Error serve(std::chrono::nanoseconds timeout, size_t & answered);
  // Answers the queued requests in turns, taking new arrivals after each round, until none is
  // left or `served` reaches `limit`.
  Error serve_turns(size_t & served, size_t limit, size_t & answered);
  // A listener server's: what the middleware's thread runs whenever requests may be waiting.
  void on_requests();
  // A listener server's own thread: writes or lets go the kept replies.
  void flush_loop();
  // Moves what the reader holds into the callers' queues, while there is room.
  void take_arrivals();
  Error answer(Queued & queued, size_t & answered);
  // Writes the pending replies whose readers came, and gives up those whose wait ran out or
  // whose callers are known to have none.
  Error flush_pending(size_t & answered);
  Error write_reply(const RequestId & id, const Record & response, size_t & answered);
  // Returns a kept reply's record to the spares.
  void recycle(PendingReply & reply);
  // Lets a kept reply go, unwritten, and counts it.
  void give_up(PendingReply & reply);
  void remember_without_reader(const Caller & caller);
  std::unique_ptr<Record> spare(std::vector<std::unique_ptr<Record>> & pool,
    const MessageMembers & type);

  Handler handler_;
  std::atomic<bool> spinning_{false};  // a thread is in spin(): a second one is refused
  const MessageMembers * request_type_ = nullptr;
  const MessageMembers * response_type_ = nullptr;
  Record scratch_;  // where refused requests are taken
  Record response_;

  std::map<Writer, std::deque<Queued>> queues_;
  std::deque<Writer> turns_;  // writers with requests waiting, in the order they are served
  size_t queued_ = 0;
  std::vector<std::unique_ptr<Record>> spare_requests_;
  std::vector<std::unique_ptr<Record>> spare_responses_;
  std::deque<PendingReply> pending_;
  std::chrono::steady_clock::time_point next_flush_{};
  std::set<Caller> without_reader_;
  std::deque<Caller> without_reader_order_;

  uint64_t answered_ = 0;
  uint64_t handler_failures_ = 0;
  uint64_t refused_backlog_ = 0;
  uint64_t replies_without_reader_ = 0;

  // A listener server's: held by everything it does, on whichever thread.
  Mode mode_ = Mode::spin;
  mutable std::mutex mutex_;
  std::condition_variable pending_changed_;
  bool stopping_ = false;
  std::atomic<bool> leaving_{false};  // stopping_, read without the lock
  std::thread flusher_;

  std::unique_ptr<ServerEndpoint> endpoint_;
};

class Client
{
public:
  static std::unique_ptr<Client> create(const ServiceConfig & config, Error & error);
  Client(const Client &) = delete;
  Client & operator=(const Client &) = delete;
  ~Client();

  // Timeouts may be kNoTimeLimit; wait_for_server(0) looks once.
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
  // Whether one of the request readers `reached` is matched still; true when the middleware
  // cannot tell. Asked without the lock.
  bool any_still_matched(const std::vector<EndpointId> & reached);
  // Forgets the call with `sequence`, if it is still waiting. Called holding `mutex_`.
  void withdraw(int64_t sequence);

  // Guards everything below. It is never held across a middleware call other than the takes of
  // take_replies(), which only the middleware's thread makes: a caller holding it never waits
  // for the middleware, so the middleware's thread may always wait for it.
  std::mutex mutex_;
  std::condition_variable replied_;
  // The calls waiting, by sequence: as many as threads calling at once, so looked through rather
  // than hashed, and kept at the largest size they reached, so that a call allocates nothing.
  std::vector<std::pair<int64_t, Pending *>> pending_;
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
