// Service endpoints over Cyclone DDS, as ROS 2 Humble's Cyclone DDS middleware puts a service on
// the wire: a request and a reply topic whose samples start with the request header. The client
// id in that header is the instance handle of the client's request writer; a client takes only
// replies that carry it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cyclone/sertype.hpp"
#include "dds/dds.h"
#include "transport/transport.hpp"

namespace brenquil::dds::cyclonedds
{

namespace
{

// How long a server waits for the caller's reply reader before writing a reply anyway.
constexpr auto kReplyMatchWait = std::chrono::milliseconds(500);
constexpr auto kReplyMatchPoll = std::chrono::milliseconds(1);
// Callers remembered for matching their reply readers; the memory is dropped when it grows past
// this, since a caller seen once may never call again.
constexpr size_t kRememberedCallers = 256;

std::string describe(const char * what, dds_return_t code)
{
  std::string text = what;
  text += ": ";
  text += dds_strretcode(code);
  return text;
}

// A participant deleted with everything in it.
class Participant
{
public:
  Participant() = default;
  ~Participant() {reset();}
  Participant(const Participant &) = delete;
  Participant & operator=(const Participant &) = delete;

  void reset()
  {
    if (handle_ > 0) {
      dds_delete(handle_);
      handle_ = 0;
    }
  }
  dds_entity_t get() const {return handle_;}
  void set(dds_entity_t handle) {handle_ = handle;}

private:
  dds_entity_t handle_ = 0;
};

struct QosDeleter
{
  void operator()(dds_qos_t * qos) const {dds_delete_qos(qos);}
};
using Qos = std::unique_ptr<dds_qos_t, QosDeleter>;

void set_security(dds_qos_t * qos, const SecurityFiles & files)
{
  const auto file = [](const std::string & path) {return "file:" + path;};
  dds_qset_prop(qos, "dds.sec.auth.library.path", "dds_security_auth");
  dds_qset_prop(qos, "dds.sec.auth.library.init", "init_authentication");
  dds_qset_prop(qos, "dds.sec.auth.library.finalize", "finalize_authentication");
  dds_qset_prop(qos, "dds.sec.access.library.path", "dds_security_ac");
  dds_qset_prop(qos, "dds.sec.access.library.init", "init_access_control");
  dds_qset_prop(qos, "dds.sec.access.library.finalize", "finalize_access_control");
  dds_qset_prop(qos, "dds.sec.crypto.library.path", "dds_security_crypto");
  dds_qset_prop(qos, "dds.sec.crypto.library.init", "init_crypto");
  dds_qset_prop(qos, "dds.sec.crypto.library.finalize", "finalize_crypto");
  dds_qset_prop(qos, "dds.sec.auth.identity_ca", file(files.identity_ca).c_str());
  dds_qset_prop(qos, "dds.sec.auth.identity_certificate", file(files.certificate).c_str());
  dds_qset_prop(qos, "dds.sec.auth.private_key", file(files.private_key).c_str());
  dds_qset_prop(qos, "dds.sec.access.permissions_ca", file(files.permissions_ca).c_str());
  dds_qset_prop(qos, "dds.sec.access.governance", file(files.governance).c_str());
  dds_qset_prop(qos, "dds.sec.access.permissions", file(files.permissions).c_str());
}

Error check_config(const EndpointConfig & config)
{
  if (config.request_type == nullptr || config.response_type == nullptr) {
    return Error::make(Code::invalid_argument, "the endpoint needs both message types");
  }
  if (config.service_name.empty()) {
    return Error::make(Code::invalid_argument, "the endpoint needs a service name");
  }
  return Error::none();
}

Error create_participant(const EndpointConfig & config, Participant & participant)
{
  Qos qos(dds_create_qos());
  if (!qos) {
    return Error::make(Code::bad_alloc, "out of memory creating the participant's QoS");
  }
  if (config.security) {
    set_security(qos.get(), *config.security);
  }
  const dds_entity_t handle = dds_create_participant(config.domain_id, qos.get(), nullptr);
  if (handle < 0) {
    return Error::make(config.security ? Code::security : Code::error,
      describe(config.security ? "creating the secured Cyclone DDS participant failed" :
      "creating the Cyclone DDS participant failed", handle));
  }
  participant.set(handle);
  return Error::none();
}

// QoS of all four endpoints.
Qos endpoint_qos()
{
  Qos qos(dds_create_qos());
  if (qos) {
    dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_durability(qos.get(), DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, 10);
  }
  return qos;
}

Error create_topic(
  dds_entity_t participant, const std::string & name, const MessageMembers & type,
  const DropCounter & dropped, dds_entity_t & topic)
{
  ddsi_sertype * sertype = create_service_sertype(type, dropped);
  if (sertype == nullptr) {
    return Error::make(Code::bad_alloc, "out of memory creating the topic type");
  }
  topic = dds_create_topic_sertype(participant, name.c_str(), &sertype, nullptr, nullptr, nullptr);
  if (topic < 0) {
    free_service_sertype(sertype);  // still ours when the topic was refused
    return Error::make(Code::error, describe(("creating the topic " + name + " failed").c_str(), topic));
  }
  return Error::none();
}

// What both ends of a service have, after the configuration is checked: the participant, and the
// request and reply topics over sertypes that count what they drop into `dropped`.
struct ServiceTopics
{
  dds_entity_t requests = 0;
  dds_entity_t replies = 0;
};

Error create_service(
  const EndpointConfig & config, const DropCounter & dropped, Participant & participant,
  ServiceTopics & topics)
{
  if (Error error = check_config(config)) {
    return error;
  }
  if (Error error = create_participant(config, participant)) {
    return error;
  }
  if (Error error = create_topic(participant.get(), request_topic(config.service_name),
      *config.request_type, dropped, topics.requests))
  {
    return error;
  }
  return create_topic(participant.get(), reply_topic(config.service_name), *config.response_type,
           dropped, topics.replies);
}

Error create_reader(
  dds_entity_t participant, dds_entity_t topic, const dds_listener_t * listener,
  dds_entity_t & reader)
{
  Qos qos = endpoint_qos();
  if (!qos) {
    return Error::make(Code::bad_alloc, "out of memory creating the reader's QoS");
  }
  reader = dds_create_reader(participant, topic, qos.get(), listener);
  if (reader < 0) {
    return Error::make(Code::error, describe("creating a reader failed", reader));
  }
  return Error::none();
}

Error create_writer(dds_entity_t participant, dds_entity_t topic, dds_entity_t & writer)
{
  Qos qos = endpoint_qos();
  if (!qos) {
    return Error::make(Code::bad_alloc, "out of memory creating the writer's QoS");
  }
  writer = dds_create_writer(participant, topic, qos.get(), nullptr);
  if (writer < 0) {
    return Error::make(Code::error, describe("creating a writer failed", writer));
  }
  return Error::none();
}

// Takes one valid sample into `sample`; false when there is none. Samples that only tell of an
// instance's state (no writers left) carry no data and are passed over.
bool take_one(dds_entity_t reader, ServiceSample & sample, dds_sample_info_t & info)
{
  for (;;) {
    sample.state = SampleState::empty;
    void * buffer = &sample;
    const dds_return_t taken = dds_take(reader, &buffer, &info, 1, 1);
    if (taken <= 0) {
      return false;
    }
    if (info.valid_data) {
      return true;
    }
  }
}

void write_client_id(uint64_t client_id, RequestId & id)
{
  id.client.fill(0);
  std::memcpy(id.client.data(), &client_id, sizeof client_id);
}

uint64_t read_client_id(const RequestId & id)
{
  uint64_t client_id = 0;
  std::memcpy(&client_id, id.client.data(), sizeof client_id);
  return client_id;
}

bool same_guid(const dds_guid_t & a, const dds_guid_t & b)
{
  return std::memcmp(a.v, b.v, sizeof a.v) == 0;
}

dds_duration_t to_duration(std::chrono::nanoseconds timeout)
{
  if (timeout.count() <= 0) {
    return 0;
  }
  return timeout.count() >= DDS_INFINITY ? DDS_INFINITY : static_cast<dds_duration_t>(timeout.count());
}

// -------------------------------------------------------------------------------------------------

class Server final : public ServerEndpoint
{
public:
  Error open(const EndpointConfig & config);

  bool wait_for_request(std::chrono::nanoseconds timeout) override;
  Taken take_request(RequestId & id, void * request) override;
  Error send_reply(const RequestId & id, const void * response) override;
  uint64_t dropped_samples() const override {return dropped_->load(std::memory_order_relaxed);}

private:
  struct Caller
  {
    dds_guid_t participant{};
    bool reply_reader_matched = false;
  };

  void remember_caller(uint64_t client_id, dds_instance_handle_t publication);
  void wait_for_reply_reader(uint64_t client_id);
  bool reply_reader_matched(const dds_guid_t & participant) const;

  DropCounter dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
  Participant participant_;
  dds_entity_t reader_ = 0;
  dds_entity_t writer_ = 0;
  dds_entity_t waitset_ = 0;

  // The participant of each caller's request writer, which is that of its reply reader too.
  std::mutex callers_mutex_;
  std::unordered_map<uint64_t, Caller> callers_;
};

Error Server::open(const EndpointConfig & config)
{
  ServiceTopics topics;
  if (Error error = create_service(config, dropped_, participant_, topics)) {
    return error;
  }
  const dds_entity_t participant = participant_.get();
  if (Error error = create_reader(participant, topics.requests, nullptr, reader_)) {
    return error;
  }
  if (Error error = create_writer(participant, topics.replies, writer_)) {
    return error;
  }
  const dds_entity_t condition = dds_create_readcondition(reader_, DDS_ANY_STATE);
  if (condition < 0) {
    return Error::make(Code::error, describe("creating the request condition failed", condition));
  }
  waitset_ = dds_create_waitset(participant);
  if (waitset_ < 0) {
    return Error::make(Code::error, describe("creating the request wait set failed", waitset_));
  }
  if (const dds_return_t attached = dds_waitset_attach(waitset_, condition, condition);
    attached < 0)
  {
    return Error::make(Code::error, describe("attaching the request condition failed", attached));
  }
  return Error::none();
}

bool Server::wait_for_request(std::chrono::nanoseconds timeout)
{
  return dds_waitset_wait(waitset_, nullptr, 0, to_duration(timeout)) > 0;
}

Taken Server::take_request(RequestId & id, void * request)
{
  ServiceSample sample;
  sample.record = request;
  dds_sample_info_t info;
  if (!take_one(reader_, sample, info)) {
    return Taken::none;
  }
  if (sample.state != SampleState::decoded) {
    dropped_->fetch_add(1, std::memory_order_relaxed);
    return Taken::dropped;
  }
  write_client_id(sample.client_id, id);
  id.sequence = sample.sequence;
  remember_caller(sample.client_id, info.publication_handle);
  return Taken::sample;
}

void Server::remember_caller(uint64_t client_id, dds_instance_handle_t publication)
{
  {
    std::lock_guard<std::mutex> lock(callers_mutex_);
    if (callers_.count(client_id) != 0) {
      return;
    }
  }
  dds_builtintopic_endpoint_t * writer = dds_get_matched_publication_data(reader_, publication);
  if (writer == nullptr) {
    return;  // gone already; its reply goes out after the plain wait for any reader
  }
  const dds_guid_t participant = writer->participant_key;
  dds_builtintopic_free_endpoint(writer);
  std::lock_guard<std::mutex> lock(callers_mutex_);
  if (callers_.size() >= kRememberedCallers) {
    callers_.clear();
  }
  callers_[client_id].participant = participant;
}

bool Server::reply_reader_matched(const dds_guid_t & participant) const
{
  std::vector<dds_instance_handle_t> readers(8);
  for (;;) {
    const dds_return_t count = dds_get_matched_subscriptions(writer_, readers.data(), readers.size());
    if (count < 0) {
      return false;
    }
    if (static_cast<size_t>(count) <= readers.size()) {
      readers.resize(static_cast<size_t>(count));
      break;
    }
    readers.resize(static_cast<size_t>(count));
  }
  for (const dds_instance_handle_t handle : readers) {
    dds_builtintopic_endpoint_t * reader = dds_get_matched_subscription_data(writer_, handle);
    if (reader == nullptr) {
      continue;
    }
    const bool same = same_guid(reader->participant_key, participant);
    dds_builtintopic_free_endpoint(reader);
    if (same) {
      return true;
    }
  }
  return false;
}

void Server::wait_for_reply_reader(uint64_t client_id)
{
  std::optional<dds_guid_t> participant;
  {
    std::lock_guard<std::mutex> lock(callers_mutex_);
    const auto found = callers_.find(client_id);
    if (found != callers_.end()) {
      if (found->second.reply_reader_matched) {
        return;
      }
      participant = found->second.participant;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kReplyMatchWait;
  for (;;) {
    bool matched = false;
    if (participant) {
      matched = reply_reader_matched(*participant);
    } else {
      dds_publication_matched_status_t status{};
      matched = dds_get_publication_matched_status(writer_, &status) == DDS_RETCODE_OK &&
        status.current_count > 0;
    }
    if (matched) {
      if (participant) {
        std::lock_guard<std::mutex> lock(callers_mutex_);
        const auto found = callers_.find(client_id);
        if (found != callers_.end()) {
          found->second.reply_reader_matched = true;
        }
      }
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return;  // written anyway: the caller may still be matching, or long gone
    }
    std::this_thread::sleep_for(kReplyMatchPoll);
  }
}

Error Server::send_reply(const RequestId & id, const void * response)
{
  if (response == nullptr) {
    return Error::make(Code::invalid_argument, "no reply to send");
  }
  const uint64_t client_id = read_client_id(id);
  wait_for_reply_reader(client_id);
  ServiceSample sample;
  sample.client_id = client_id;
  sample.sequence = id.sequence;
  sample.record = const_cast<void *>(response);
  if (const dds_return_t written = dds_write(writer_, &sample); written < 0) {
    return Error::make(written == DDS_RETCODE_BAD_PARAMETER ? Code::invalid_argument : Code::error,
      describe("writing the reply failed", written));
  }
  return Error::none();
}

// -------------------------------------------------------------------------------------------------

class Client final : public ClientEndpoint
{
public:
  ~Client() override;
  Error open(const EndpointConfig & config);

  void on_reply_available(std::function<void()> callback) override;
  Error send_request(const void * request, int64_t & sequence) override;
  Taken take_reply(int64_t & sequence, void * response) override;
  bool server_available() override;
  uint64_t dropped_samples() const override {return dropped_->load(std::memory_order_relaxed);}

private:
  static void data_available(dds_entity_t reader, void * self);

  DropCounter dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
  Participant participant_;
  dds_entity_t writer_ = 0;
  dds_entity_t reader_ = 0;
  uint64_t client_id_ = 0;
  std::atomic<int64_t> last_sequence_{0};

  // Held while the callback runs, so that the destructor can wait for a running one and stop
  // later ones before Cyclone is told to delete the reader.
  std::mutex callback_mutex_;
  std::function<void()> callback_;
  bool closed_ = false;
};

Client::~Client()
{
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    closed_ = true;
    callback_ = nullptr;
  }
  participant_.reset();
}

Error Client::open(const EndpointConfig & config)
{
  ServiceTopics topics;
  if (Error error = create_service(config, dropped_, participant_, topics)) {
    return error;
  }
  const dds_entity_t participant = participant_.get();
  if (Error error = create_writer(participant, topics.requests, writer_)) {
    return error;
  }
  if (const dds_return_t got = dds_get_instance_handle(writer_, &client_id_); got < 0) {
    return Error::make(Code::error, describe("reading the request writer's handle failed", got));
  }
  dds_listener_t * listener = dds_create_listener(this);
  if (listener == nullptr) {
    return Error::make(Code::bad_alloc, "out of memory creating the reply listener");
  }
  dds_lset_data_available(listener, &Client::data_available);
  Error error = create_reader(participant, topics.replies, listener, reader_);
  dds_delete_listener(listener);
  return error;
}

void Client::data_available(dds_entity_t, void * self)
{
  auto & client = *static_cast<Client *>(self);
  std::lock_guard<std::mutex> lock(client.callback_mutex_);
  if (!client.closed_ && client.callback_) {
    client.callback_();
  }
}

void Client::on_reply_available(std::function<void()> callback)
{
  std::lock_guard<std::mutex> lock(callback_mutex_);
  callback_ = std::move(callback);
}

Error Client::send_request(const void * request, int64_t & sequence)
{
  if (request == nullptr) {
    return Error::make(Code::invalid_argument, "no request to send");
  }
  ServiceSample sample;
  sample.client_id = client_id_;
  sample.sequence = last_sequence_.fetch_add(1, std::memory_order_relaxed) + 1;
  sample.record = const_cast<void *>(request);
  if (const dds_return_t written = dds_write(writer_, &sample); written < 0) {
    return Error::make(written == DDS_RETCODE_BAD_PARAMETER ? Code::invalid_argument : Code::error,
      describe("writing the request failed", written));
  }
  sequence = sample.sequence;
  return Error::none();
}

Taken Client::take_reply(int64_t & sequence, void * response)
{
  for (;;) {
    ServiceSample sample;
    sample.record = response;
    sample.only_own_client = true;
    sample.own_client_id = client_id_;
    dds_sample_info_t info;
    if (!take_one(reader_, sample, info)) {
      return Taken::none;
    }
    if (sample.state == SampleState::other_client) {
      continue;
    }
    sequence = sample.sequence;
    if (sample.state != SampleState::decoded) {
      dropped_->fetch_add(1, std::memory_order_relaxed);
      return Taken::dropped;
    }
    return Taken::sample;
  }
}

bool Client::server_available()
{
  dds_publication_matched_status_t requests{};
  dds_subscription_matched_status_t replies{};
  return dds_get_publication_matched_status(writer_, &requests) == DDS_RETCODE_OK &&
         dds_get_subscription_matched_status(reader_, &replies) == DDS_RETCODE_OK &&
         requests.current_count > 0 && replies.current_count > 0;
}

template<typename Endpoint, typename Interface>
std::unique_ptr<Interface> open_endpoint(const EndpointConfig & config, Error & error)
{
  std::unique_ptr<Endpoint> endpoint(new (std::nothrow) Endpoint);
  if (!endpoint) {
    error = Error::make(Code::bad_alloc, "out of memory creating the endpoint");
    return nullptr;
  }
  error = endpoint->open(config);
  if (error) {
    return nullptr;
  }
  return endpoint;
}

}  // namespace

std::unique_ptr<ServerEndpoint> create_server(const EndpointConfig & config, Error & error)
{
  return open_endpoint<Server, ServerEndpoint>(config, error);
}

std::unique_ptr<ClientEndpoint> create_client(const EndpointConfig & config, Error & error)
{
  return open_endpoint<Client, ClientEndpoint>(config, error);
}

}  // namespace brenquil::dds::cyclonedds
