// Service endpoints over Cyclone DDS, as ROS 2 Humble's Cyclone DDS middleware puts a service on
// the wire: a request and a reply topic whose samples start with the request header. The client
// id in that header is the instance handle of the client's request writer; a client takes only
// replies that carry it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cyclone/sertype.hpp"
#include "dds/dds.h"
#include "dds/ddsi/ddsi_serdata.h"
#include "graph/type_hash.hpp"
#include "graph/user_data.hpp"
#include "transport/callback_slot.hpp"
#include "transport/transport.hpp"

namespace brenquil::dds::cyclonedds
{

namespace
{

// The counter part of the one service or client id each participant here has.
constexpr uint32_t kEndpointCounter = 1;
// Request writers remembered for matching their callers' reply readers; the memory is dropped
// when it grows past this (a caller seen once may never call again) and looked up again.
constexpr size_t kRememberedCallers = 256;

std::string describe(const char * what, dds_return_t code)
{
  std::string text = what;
  text += ": ";
  text += dds_strretcode(code);
  return text;
}

// ROS_LOCALHOST_ONLY=1 is the participant's domain made here with loopback settings in place of
// the configuration's own: Cyclone DDS keeps one domain per id in a process,
// made with the first participant's settings and shared by the later ones. A domain made here
// lives as long as participants of this library are in it; a domain of the same id made
// otherwise is never mixed with it, in either direction.
class LoopbackDomains
{
public:
  static LoopbackDomains & instance()
  {
    static LoopbackDomains domains;
    return domains;
  }

  // Called before creating a participant in `id`; on success a loopback one takes a reference.
  Error enter(uint32_t id, bool localhost_only)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = domains_.find(id);
    if (!localhost_only) {
      if (found != domains_.end()) {
        return Error::make(Code::invalid_argument,
          "domain " + std::to_string(id) +
            " is already in use in this process with ROS_LOCALHOST_ONLY=1");
      }
      return Error::none();
    }
    if (found != domains_.end()) {
      ++found->second.participants;
      return Error::none();
    }
    // The entry first: once the domain exists, nothing that may throw is left to do.
    const auto slot = domains_.emplace(id, Domain{0, 0}).first;
    const dds_entity_t domain = dds_create_domain(id, configuration());
    if (domain < 0) {
      domains_.erase(slot);
      if (domain == DDS_RETCODE_PRECONDITION_NOT_MET) {
        return Error::make(Code::invalid_argument,
          "domain " + std::to_string(id) +
            " is already in use in this process without ROS_LOCALHOST_ONLY=1");
      }
      return Error::make(Code::error,
        describe("creating the loopback-only Cyclone DDS domain failed", domain));
    }
    slot->second = Domain{domain, 1};
    return Error::none();
  }

  // Called once a loopback participant of `id` is deleted.
  void leave(uint32_t id)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = domains_.find(id);
    if (found != domains_.end() && --found->second.participants == 0) {
      dds_delete(found->second.handle);
      domains_.erase(found);
    }
  }

private:
  struct Domain
  {
    dds_entity_t handle;
    size_t participants;
  };

  // The loopback settings alone: CYCLONEDDS_URI is not read, since Cyclone DDS adds the
  // interfaces and peers of every source it is given to those of the others, and a peer or an
  // interface elsewhere in the configuration would be sent to. Discovery goes by unicast to
  // 127.0.0.1, on the ports of every participant index a domain has room for.
  static const char * configuration()
  {
    return "<CycloneDDS><Domain Id=\"any\"><General><Interfaces>"
           "<NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
           "<AllowMulticast>false</AllowMulticast></General>"
           "<Discovery><ParticipantIndex>auto</ParticipantIndex>"
           "<MaxAutoParticipantIndex>119</MaxAutoParticipantIndex>"
           "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>";
  }

  std::mutex mutex_;
  std::unordered_map<uint32_t, Domain> domains_;
};

// A participant deleted with everything in it.
class Participant
{
public:
  Participant() = default;
  ~Participant() { reset(); }
  Participant(const Participant &) = delete;
  Participant & operator=(const Participant &) = delete;

  void reset()
  {
    if (handle_ > 0) {
      dds_delete(handle_);
      handle_ = 0;
    }
    if (loopback_domain_) {
      LoopbackDomains::instance().leave(*loopback_domain_);
      loopback_domain_.reset();
    }
  }
  dds_entity_t get() const { return handle_; }
  void set(dds_entity_t handle) { handle_ = handle; }
  // The participant holds a reference to the loopback domain `id` (LoopbackDomains::enter).
  void hold_loopback_domain(uint32_t id) { loopback_domain_ = id; }

private:
  dds_entity_t handle_ = 0;
  std::optional<uint32_t> loopback_domain_;
};

struct QosDeleter
{
  void operator()(dds_qos_t * qos) const { dds_delete_qos(qos); }
};
using Qos = std::unique_ptr<dds_qos_t, QosDeleter>;

void set_security(dds_qos_t * qos, const SecurityFiles & files)
{
  const auto file = [](const std::string & path) { return "file:" + path; };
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

Error create_participant(const EndpointConfig & config, Participant & participant)
{
  if (Error error = graph::check_enclave(config.enclave); !error.ok()) {
    return error;
  }
  Qos qos(dds_create_qos());
  if (!qos) {
    return Error::make(Code::bad_alloc, "out of memory creating the participant's QoS");
  }
  const std::string user_data = graph::participant_user_data(config.enclave, false);
  dds_qset_userdata(qos.get(), user_data.data(), user_data.size());
  if (config.security) {
    set_security(qos.get(), *config.security);
  }
  if (config.lease_duration.count() > 0) {
    // A participant's liveliness is its lease: how long a peer counts it as there once it is
    // silent (killed, or cut off).
    dds_qset_liveliness(qos.get(), DDS_LIVELINESS_AUTOMATIC, config.lease_duration.count());
  }
  if (Error error = LoopbackDomains::instance().enter(config.domain_id, config.localhost_only);
      !error.ok())
  {
    return error;
  }
  if (config.localhost_only) {
    participant.hold_loopback_domain(config.domain_id);
  }
  const dds_entity_t handle = dds_create_participant(config.domain_id, qos.get(), nullptr);
  if (handle < 0) {
    // The enclave's files passed their checks before this (preflight_enclave); what is left is
    // rarely theirs (no free participant index, say), and Cyclone DDS's log says what it was.
    std::string line = describe(config.security ?
        ("creating the secured Cyclone DDS participant "
         "with the enclave in " +
          config.security->certificate.substr(0, config.security->certificate.rfind('/')) +
          ", whose files pass their checks, failed")
          .c_str() :
        "creating the Cyclone DDS participant failed",
      handle);
    if (handle == DDS_RETCODE_ERROR) {
      // The usual cause on a machine with many participants: each process takes an index of its
      // own, and they have run out.
      line += " (if every participant index up to Discovery/MaxAutoParticipantIndex is taken "
              "on this machine, raise MaxAutoParticipantIndex in the configuration CYCLONEDDS_URI "
              "names)";
    }
    return Error::make(Code::error, line);
  }
  participant.set(handle);
  return Error::none();
}

// An entity refused by access control is a security refusal (exit 6 in the tool), named by the
// topic and what the grant had to allow; anything else is the middleware's failure.
Error entity_failure(dds_entity_t topic, const char * action, const char * what, dds_return_t code)
{
  char name[256] = "";
  if (topic > 0) {
    (void)dds_get_name(topic, name, sizeof(name));
  }
  if (code == DDS_RETCODE_NOT_ALLOWED_BY_SECURITY) {
    return Error::make(Code::security,
      std::string("access control refused ") + what + " on " + name +
        ": the enclave's grant (permissions.p7s) does not allow " + action + " " + name +
        " in this domain");
  }
  return Error::make(Code::error,
    describe((std::string("creating ") + what + " on " + name + " failed").c_str(), code));
}

// QoS of the endpoints, and the USER_DATA that names the service or client and the type: keep
// last 10, as ROS 2's services have it, but for the server's request reader, which keeps all
// within its limit (see kRequestReaderSamples), and its reply writer (see kReplyWriterSamples).
enum class History { last_ten, requests, replies };

Qos endpoint_qos(const std::string & user_data, History history = History::last_ten)
{
  Qos qos(dds_create_qos());
  if (qos) {
    dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_durability(qos.get(), DDS_DURABILITY_VOLATILE);
    if (history == History::requests) {
      dds_qset_history(qos.get(), DDS_HISTORY_KEEP_ALL, DDS_LENGTH_UNLIMITED);
      dds_qset_resource_limits(qos.get(), kRequestReaderSamples, DDS_LENGTH_UNLIMITED,
        kRequestReaderSamples);
    } else {
      dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST,
        history == History::replies ? kReplyWriterSamples : 10);
    }
    dds_qset_userdata(qos.get(), user_data.data(), user_data.size());
  }
  return qos;
}

// The value of `key` in an endpoint's USER_DATA, as discovery reported it.
std::optional<std::string> user_data_value(const dds_builtintopic_endpoint_t & endpoint,
  std::string_view key)
{
  void * value = nullptr;
  size_t size = 0;
  if (endpoint.qos == nullptr || !dds_qget_userdata(endpoint.qos, &value, &size)) {
    return std::nullopt;
  }
  // Freed also when the copy runs out of memory.
  const std::unique_ptr<void, void (*)(void *)> owned(value, &dds_free);
  return graph::user_data_value({static_cast<const uint8_t *>(value), size}, key);
}

// The handles of the endpoints matched with `entity` (a writer's readers, or a reader's writers);
// false when Cyclone DDS could not tell.
bool matched_handles(dds_entity_t entity, bool entity_is_writer,
  std::vector<dds_instance_handle_t> & handles)
{
  handles.resize(8);
  for (;;) {
    const dds_return_t count = entity_is_writer ?
      dds_get_matched_subscriptions(entity, handles.data(), handles.size()) :
      dds_get_matched_publications(entity, handles.data(), handles.size());
    if (count < 0) {
      return false;
    }
    if (static_cast<size_t>(count) <= handles.size()) {
      handles.resize(static_cast<size_t>(count));
      return true;
    }
    handles.resize(static_cast<size_t>(count));
  }
}

// Calls `visit` with each endpoint matched with `entity` (a writer's readers, or a reader's
// writers) until it returns true; true when one did.
template<typename Visit>
bool any_matched(dds_entity_t entity, bool entity_is_writer, Visit visit)
{
  std::vector<dds_instance_handle_t> handles;
  if (!matched_handles(entity, entity_is_writer, handles)) {
    return false;
  }
  for (const dds_instance_handle_t handle : handles) {
    dds_builtintopic_endpoint_t * endpoint = entity_is_writer ?
      dds_get_matched_subscription_data(entity, handle) :
      dds_get_matched_publication_data(entity, handle);
    if (endpoint == nullptr) {
      continue;  // unmatched since
    }
    // Freed also when `visit` runs out of memory.
    const std::unique_ptr<dds_builtintopic_endpoint_t, void (*)(dds_builtintopic_endpoint_t *)>
      owned(endpoint, &dds_builtintopic_free_endpoint);
    if (visit(*endpoint)) {
      return true;
    }
  }
  return false;
}

// The service or client id of the participant's one server or client.
Error endpoint_id(dds_entity_t participant, std::string & id)
{
  dds_guid_t guid{};
  if (const dds_return_t got = dds_get_guid(participant, &guid); got < 0) {
    return Error::make(Code::error, describe("reading the participant's GUID failed", got));
  }
  std::array<uint8_t, 12> prefix{};
  std::memcpy(prefix.data(), guid.v, prefix.size());
  id = graph::cyclone_endpoint_id(prefix, kEndpointCounter);
  return Error::none();
}

Error create_topic(dds_entity_t participant, const std::string & name, const MessageMembers & type,
  const DropCounter & dropped, dds_entity_t & topic)
{
  ddsi_sertype * sertype = create_service_sertype(type, dropped);
  if (sertype == nullptr) {
    return Error::make(Code::bad_alloc, "out of memory creating the topic type");
  }
  topic = dds_create_topic_sertype(participant, name.c_str(), &sertype, nullptr, nullptr, nullptr);
  if (topic < 0) {
    free_service_sertype(sertype);  // still ours when the topic was refused
    if (topic == DDS_RETCODE_NOT_ALLOWED_BY_SECURITY) {
      return Error::make(Code::security,
        "access control refused the topic " + name +
          ": the enclave's grant (permissions.p7s) allows neither publishing nor subscribing it "
          "in this domain");
    }
    return Error::make(Code::error,
      describe(("creating the topic " + name + " failed").c_str(), topic));
  }
  return Error::none();
}

// What both ends of a service have, after the configuration is checked: the participant, and the
// request and reply topics over sertypes that count what they drop into `dropped`.
struct ServiceTopics
{
  dds_entity_t requests = 0;
  dds_entity_t replies = 0;
  // USER_DATA of the request and the reply endpoint: "serviceid=" (server) or "clientid="
  // (client) and the type's hash.
  std::string request_user_data;
  std::string reply_user_data;
};

Error create_service(const EndpointConfig & config, const char * id_key,
  const DropCounter & dropped, Participant & participant, ServiceTopics & topics, std::string & id)
{
  if (Error error = create_participant(config, participant); !error.ok()) {
    return error;
  }
  if (Error error = endpoint_id(participant.get(), id); !error.ok()) {
    return error;
  }
  topics.request_user_data =
    graph::endpoint_user_data(id_key, id, graph::type_hash(*config.request_type));
  topics.reply_user_data =
    graph::endpoint_user_data(id_key, id, graph::type_hash(*config.response_type));
  if (Error error = create_topic(participant.get(), request_topic(config.service_name),
        *config.request_type, dropped, topics.requests);
      !error.ok())
  {
    return error;
  }
  return create_topic(participant.get(), reply_topic(config.service_name), *config.response_type,
    dropped, topics.replies);
}

Error create_reader(dds_entity_t participant, dds_entity_t topic, const std::string & user_data,
  const dds_listener_t * listener, dds_entity_t & reader, History history = History::last_ten)
{
  Qos qos = endpoint_qos(user_data, history);
  if (!qos) {
    return Error::make(Code::bad_alloc, "out of memory creating the reader's QoS");
  }
  reader = dds_create_reader(participant, topic, qos.get(), listener);
  if (reader < 0) {
    return entity_failure(topic, "subscribing to", "a reader", reader);
  }
  return Error::none();
}

Error create_writer(dds_entity_t participant, dds_entity_t topic, const std::string & user_data,
  dds_entity_t & writer, History history = History::last_ten)
{
  Qos qos = endpoint_qos(user_data, history);
  if (!qos) {
    return Error::make(Code::bad_alloc, "out of memory creating the writer's QoS");
  }
  writer = dds_create_writer(participant, topic, qos.get(), nullptr);
  if (writer < 0) {
    return entity_failure(topic, "publishing on", "a writer", writer);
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

// Cyclone DDS's data-available listener of both endpoints; its argument is the CallbackSlot.
void call_back(dds_entity_t, void * slot)
{
  static_cast<CallbackSlot *>(slot)->call();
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
  return timeout.count() >= DDS_INFINITY ? DDS_INFINITY :
                                           static_cast<dds_duration_t>(timeout.count());
}

// -------------------------------------------------------------------------------------------------

class Server final : public ServerEndpoint
{
public:
  ~Server() override;
  Error open(const EndpointConfig & config);

  bool wait_for_request(std::chrono::nanoseconds timeout) override;
  Error on_request_available(std::function<void()> callback) override;
  Taken take_request(RequestId & id, void * request) override;
  bool reply_reader_matched(const RequestId & id) override;
  Error send_reply(const RequestId & id, const void * response) override;
  uint64_t dropped_samples() const override { return dropped_->load(std::memory_order_relaxed); }
  ReaderLosses reader_losses() override;

private:
  struct Caller
  {
    dds_guid_t participant{};
    // The clientid its request writer carries, which its reply reader carries too.
    std::optional<std::string> named_id;
    bool reply_reader_matched = false;
    // The reply writer's matched counts when its reader was last looked for and not found: while
    // they stay the same no reader has matched since, and the look (every matched reader's
    // discovery data) is not made again for each of a flood's requests.
    std::optional<std::pair<uint32_t, uint32_t>> unmatched_at;
  };

  // What is known of the caller whose request writer is `publication`, looked up once and then
  // remembered; none when that writer is gone.
  std::optional<Caller> caller_of(dds_instance_handle_t publication);
  // Is the reply reader of this caller matched: the one with its clientid when it has one, else
  // any of its participant's.
  bool caller_reader_matched(const Caller & caller) const;

  DropCounter dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
  Participant participant_;
  dds_entity_t reader_ = 0;
  dds_entity_t writer_ = 0;
  dds_entity_t waitset_ = 0;

  // The participant of each caller's request writer, which is that of its reply reader too, by
  // the writer's instance handle: what the request header names is the caller's own to choose.
  std::mutex callers_mutex_;
  std::unordered_map<dds_instance_handle_t, Caller> callers_;

  // A listener server's callback (as the client's is).
  CallbackSlot callback_;
};

// Cyclone DDS delivers into a full keep-all reader by having its receive thread wait for room,
// and deleting the participant waits for that thread: requests still arriving are taken and
// let go first, for a bounded time, so that the deletion is not held up by a full reader. The
// last replies are given their acknowledgements first.
Server::~Server()
{
  callback_.close();
  if (writer_ > 0) {
    dds_wait_for_acks(writer_,
      std::chrono::duration_cast<std::chrono::nanoseconds>(kFinalReplyWait).count());
  }
  if (reader_ > 0) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int quiet = 0;
    while (quiet < 3 && std::chrono::steady_clock::now() < give_up) {
      ddsi_serdata * samples[64];
      dds_sample_info_t infos[64];
      const dds_return_t taken = dds_takecdr(reader_, samples, 64, infos, DDS_ANY_STATE);
      for (dds_return_t i = 0; i < taken; ++i) {
        ddsi_serdata_unref(samples[i]);
      }
      if (taken > 0) {
        quiet = 0;
      } else {
        ++quiet;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  // Deleted here, as the client's is: the slot its listener calls is declared after it and would
  // otherwise go first.
  participant_.reset();
}

Error Server::open(const EndpointConfig & config)
{
  ServiceTopics topics;
  std::string id;
  if (Error error = create_service(config, "serviceid", dropped_, participant_, topics, id);
      !error.ok())
  {
    return error;
  }
  const dds_entity_t participant = participant_.get();
  if (Error error = create_reader(participant, topics.requests, topics.request_user_data, nullptr,
        reader_, History::requests);
      !error.ok())
  {
    return error;
  }
  if (Error error = create_writer(participant, topics.replies, topics.reply_user_data, writer_,
        History::replies);
      !error.ok())
  {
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
      attached < 0) {
    return Error::make(Code::error, describe("attaching the request condition failed", attached));
  }
  return Error::none();
}

bool Server::wait_for_request(std::chrono::nanoseconds timeout)
{
  return dds_waitset_wait(waitset_, nullptr, 0, to_duration(timeout)) > 0;
}

Error Server::on_request_available(std::function<void()> callback)
{
  if (!callback_.set(std::move(callback))) {
    return Error::none();
  }
  dds_listener_t * listener = dds_create_listener(&callback_);
  if (listener == nullptr) {
    return Error::make(Code::bad_alloc, "out of memory creating the request listener");
  }
  dds_lset_data_available(listener, &call_back);
  const dds_return_t set = dds_set_listener(reader_, listener);
  dds_delete_listener(listener);
  if (set < 0) {
    return Error::make(Code::error, describe("setting the request listener failed", set));
  }
  callback_.installed();
  return Error::none();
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
  id.writer = info.publication_handle;
  (void)caller_of(info.publication_handle);  // looked up while its writer is surely there
  return Taken::sample;
}

std::optional<Server::Caller> Server::caller_of(dds_instance_handle_t publication)
{
  {
    std::lock_guard<std::mutex> lock(callers_mutex_);
    const auto found = callers_.find(publication);
    if (found != callers_.end()) {
      return found->second;
    }
  }
  // Freed also when reading its USER_DATA runs out of memory.
  const std::unique_ptr<dds_builtintopic_endpoint_t, void (*)(dds_builtintopic_endpoint_t *)>
    writer(dds_get_matched_publication_data(reader_, publication), &dds_builtintopic_free_endpoint);
  if (writer == nullptr) {
    return std::nullopt;  // gone already
  }
  Caller caller;
  caller.participant = writer->participant_key;
  caller.named_id = user_data_value(*writer, "clientid");
  std::lock_guard<std::mutex> lock(callers_mutex_);
  if (callers_.size() >= kRememberedCallers) {
    callers_.clear();
  }
  callers_[publication] = caller;
  return caller;
}

bool Server::caller_reader_matched(const Caller & caller) const
{
  return any_matched(writer_, true, [&](const dds_builtintopic_endpoint_t & reader) {
    if (caller.named_id) {
      return user_data_value(reader, "clientid") == caller.named_id;
    }
    return same_guid(reader.participant_key, caller.participant);
  });
}

bool Server::reply_reader_matched(const RequestId & id)
{
  const std::optional<Caller> caller = caller_of(id.writer);
  if (!caller) {
    // A caller whose request writer is gone: its participant is not known, any reader will do.
    dds_publication_matched_status_t status{};
    return dds_get_publication_matched_status(writer_, &status) == DDS_RETCODE_OK &&
      status.current_count > 0;
  }
  if (caller->reply_reader_matched) {
    return true;
  }
  dds_publication_matched_status_t status{};
  if (dds_get_publication_matched_status(writer_, &status) != DDS_RETCODE_OK) {
    return false;
  }
  const std::pair<uint32_t, uint32_t> matches{status.total_count, status.current_count};
  if (caller->unmatched_at == matches) {
    return false;
  }
  // Counted before the look: a reader matched during it makes the next ask look again.
  const bool matched = caller_reader_matched(*caller);
  std::lock_guard<std::mutex> lock(callers_mutex_);
  const auto found = callers_.find(id.writer);
  if (found != callers_.end()) {
    found->second.reply_reader_matched = matched;
    found->second.unmatched_at = matched ? std::nullopt : std::optional(matches);
  }
  return matched;
}

ReaderLosses Server::reader_losses()
{
  ReaderLosses losses;
  dds_sample_lost_status_t lost{};
  if (dds_get_sample_lost_status(reader_, &lost) == DDS_RETCODE_OK) {
    losses.lost = lost.total_count;
  }
  dds_sample_rejected_status_t rejected{};
  if (dds_get_sample_rejected_status(reader_, &rejected) == DDS_RETCODE_OK) {
    losses.rejected = rejected.total_count;
  }
  return losses;
}

Error Server::send_reply(const RequestId & id, const void * response)
{
  if (response == nullptr) {
    return Error::make(Code::invalid_argument, "no reply to send");
  }
  const uint64_t client_id = read_client_id(id);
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
  EndpointList matched_request_readers() override;
  uint64_t dropped_samples() const override { return dropped_->load(std::memory_order_relaxed); }

private:
  // The request writer's and the reply reader's matched counts. The same counts mean the same
  // matched endpoints: the totals grow with every match, the current counts fall with every
  // unmatch.
  struct Matches
  {
    uint32_t requests_total = 0;
    uint32_t requests_current = 0;
    uint32_t replies_total = 0;
    uint32_t replies_current = 0;
    bool operator==(const Matches &) const = default;
  };

  // Whether the endpoints matched now make a server, read from their discovery data.
  bool server_among_matched();

  DropCounter dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
  Participant participant_;
  dds_entity_t writer_ = 0;
  dds_entity_t reader_ = 0;
  uint64_t client_id_ = 0;
  // The matches at which a server was last found: every call asks, and reading the discovery data
  // of every matched endpoint each time cost more than the rest of the call.
  std::mutex available_mutex_;
  std::optional<Matches> available_at_;
  // The request readers last listed, and the request writer's matched counts (total, current)
  // before that listing: listed again when the counts change.
  EndpointList readers_;
  std::pair<uint32_t, uint32_t> readers_at_{};
  std::atomic<int64_t> last_sequence_{0};

  // Closed by the destructor, which so waits for a running call and stops later ones before
  // Cyclone is told to delete the reader.
  CallbackSlot callback_;
};

Client::~Client()
{
  callback_.close();
  participant_.reset();
}

Error Client::open(const EndpointConfig & config)
{
  ServiceTopics topics;
  std::string id;
  if (Error error = create_service(config, "clientid", dropped_, participant_, topics, id);
      !error.ok())
  {
    return error;
  }
  const dds_entity_t participant = participant_.get();
  if (Error error = create_writer(participant, topics.requests, topics.request_user_data, writer_);
      !error.ok())
  {
    return error;
  }
  if (const dds_return_t got = dds_get_instance_handle(writer_, &client_id_); got < 0) {
    return Error::make(Code::error, describe("reading the request writer's handle failed", got));
  }
  dds_listener_t * listener = dds_create_listener(&callback_);
  if (listener == nullptr) {
    return Error::make(Code::bad_alloc, "out of memory creating the reply listener");
  }
  dds_lset_data_available(listener, &call_back);
  Error error =
    create_reader(participant, topics.replies, topics.reply_user_data, listener, reader_);
  dds_delete_listener(listener);
  return error;
}

void Client::on_reply_available(std::function<void()> callback)
{
  // The listener was installed with the reader.
  callback_.set(std::move(callback));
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

EndpointList Client::matched_request_readers()
{
  dds_publication_matched_status_t status{};
  if (dds_get_publication_matched_status(writer_, &status) != DDS_RETCODE_OK) {
    return nullptr;
  }
  const std::pair<uint32_t, uint32_t> now{status.total_count, status.current_count};
  {
    std::lock_guard<std::mutex> lock(available_mutex_);
    if (readers_ && readers_at_ == now) {
      return readers_;
    }
  }
  // Counted before the listing: a change during it makes the next call list again.
  std::vector<dds_instance_handle_t> handles;
  if (!matched_handles(writer_, true, handles)) {
    return nullptr;
  }
  auto readers = std::make_shared<std::vector<EndpointId>>(handles.size());
  for (size_t i = 0; i < handles.size(); ++i) {
    static_assert(sizeof(handles[i]) <= sizeof(EndpointId));
    std::memcpy((*readers)[i].data(), &handles[i], sizeof(handles[i]));
  }
  std::lock_guard<std::mutex> lock(available_mutex_);
  readers_ = readers;
  readers_at_ = now;
  return readers_;
}

// As ROS 2's Cyclone DDS clients judge it: a matched request reader and a matched reply writer
// of one server (the same serviceid), or any matched pair when no request reader names its
// server. A reader and a writer of two different servers do not make a service.
bool Client::server_available()
{
  dds_publication_matched_status_t requests{};
  dds_subscription_matched_status_t replies{};
  if (dds_get_publication_matched_status(writer_, &requests) != DDS_RETCODE_OK ||
    dds_get_subscription_matched_status(reader_, &replies) != DDS_RETCODE_OK)
  {
    return false;
  }
  const Matches now{requests.total_count, requests.current_count, replies.total_count,
    replies.current_count};
  {
    std::lock_guard<std::mutex> lock(available_mutex_);
    if (available_at_ == now) {
      return true;
    }
  }
  // Matched before the look: a change during it makes the next call look again.
  if (!server_among_matched()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(available_mutex_);
  available_at_ = now;
  return true;
}

bool Client::server_among_matched()
{
  bool any_reader = false;
  bool any_named = false;
  const bool paired = any_matched(writer_, true, [&](const dds_builtintopic_endpoint_t & reader) {
    any_reader = true;
    const std::optional<std::string> service = user_data_value(reader, "serviceid");
    if (!service) {
      return false;
    }
    any_named = true;
    return any_matched(reader_, false, [&](const dds_builtintopic_endpoint_t & writer) {
      return user_data_value(writer, "serviceid") == service;
    });
  });
  if (paired) {
    return true;
  }
  if (!any_reader || any_named) {
    return false;
  }
  dds_subscription_matched_status_t replies{};
  return dds_get_subscription_matched_status(reader_, &replies) == DDS_RETCODE_OK &&
    replies.current_count > 0;
}

}  // namespace

std::unique_ptr<ServerEndpoint> create_server(const EndpointConfig & config, Error & error)
{
  return open_endpoint<Server, ServerEndpoint>("Cyclone DDS", config, error);
}

std::unique_ptr<ClientEndpoint> create_client(const EndpointConfig & config, Error & error)
{
  return open_endpoint<Client, ClientEndpoint>("Cyclone DDS", config, error);
}

}  // namespace brenquil::dds::cyclonedds
