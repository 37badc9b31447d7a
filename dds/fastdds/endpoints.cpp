// Fast DDS endpoints, on the wire as ROS 2 Humble's rmw_fastrtps_cpp puts SlaveControl: plain CDR
// samples without a request header, the request's identity carried by RTPS in the sample
// identity and related sample identity of each DATA.
//
// Fast DDS throws (std::bad_alloc from its payloads, its own exceptions from the XML parser); every
// function here that the service layer calls catches everything and answers with an Error.
#include "transport/transport.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/log/Log.hpp>
#include <fastdds/dds/log/StdoutErrConsumer.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/common/SampleIdentity.h>
#include <fastdds/rtps/common/SerializedPayload.h>
#include <fastdds/rtps/common/WriteParams.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>
#include <fastrtps/xmlparser/XMLProfileManager.h>

#include "codec/cdr.hpp"
#include "graph/type_hash.hpp"
#include "graph/user_data.hpp"
#include "transport/callback_slot.hpp"

namespace brenquil::dds::fastdds
{

namespace
{

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

using ReturnCode = eprosima::fastrtps::types::ReturnCode_t;

// What the type's samples are, to Fast DDS: the caller's record, and whether the bytes it was
// read from made sense. A malformed sample is still handed over by Fast DDS (deserialize says
// yes) so that it leaves the reader's history and the endpoint can count it.
struct Sample
{
  void * record = nullptr;
  bool malformed = false;
  // Where the bytes are copied, undecoded, when the sample is taken as another caller's.
  std::vector<uint8_t> * undecoded = nullptr;
};

// Decodes a whole sample's bytes, checked as Cyclone DDS's receipt checks them before anything
// is decoded; false (and the record as it was) when they are malformed. No request header: RTPS
// carries the request's identity.
bool read_sample(const MessageMembers & members, std::span<const uint8_t> bytes, void * record)
{
  cdr::ByteOrder order = cdr::ByteOrder::little;
  return cdr::check_sample(members, bytes, 0, order).ok() &&
    cdr::decode_sample(members, bytes, 0, order, record).ok();
}

// Where Fast DDS preallocates payloads of this size; larger samples grow them (the endpoints'
// memory policy is PREALLOCATED_WITH_REALLOC).
constexpr uint32_t kTypicalSampleSize = 256;

// A TopicDataType over an introspection descriptor: samples go straight from and into the
// caller's records through the shared codec.
class IntrospectionType final : public fdds::TopicDataType
{
public:
  explicit IntrospectionType(const MessageMembers & members)
  : members_(members)
  {
    setName(dds_type_name(members).c_str());
    m_typeSize = kTypicalSampleSize;
    m_isGetKeyDefined = false;
    // No TypeObject describes these types; ROS 2 endpoints match on the type name alone.
    auto_fill_type_object(false);
    auto_fill_type_information(false);
  }

  bool serialize(void * data, rtps::SerializedPayload_t * payload) override
  {
    const auto & sample = *static_cast<const Sample *>(data);
    uint32_t total = 0;
    if (!payload_size(sample.record, total) || payload->data == nullptr ||
      total > payload->max_size) {
      // The payload may belong to Fast DDS's pool, which must not see it reallocated here.
      return false;
    }
    if (!cdr::encode_sample(members_, sample.record, 0, std::span<uint8_t>(payload->data, total))) {
      return false;
    }
    payload->encapsulation = CDR_LE;
    payload->length = total;
    return true;
  }

  bool deserialize(rtps::SerializedPayload_t * payload, void * data) override
  {
    auto & sample = *static_cast<Sample *>(data);
    const std::span<const uint8_t> bytes(payload->data,
      payload->data == nullptr ? 0 : payload->length);
    if (sample.undecoded != nullptr) {
      sample.undecoded->assign(bytes.begin(), bytes.end());
      return true;
    }
    sample.malformed = !read_sample(members_, bytes, sample.record);
    return true;
  }

  std::function<uint32_t()> getSerializedSizeProvider(void * data) override
  {
    return [this, data]() -> uint32_t {
      uint32_t total = 0;
      // A sample that cannot be written gets an empty payload, which serialize then refuses.
      return payload_size(static_cast<const Sample *>(data)->record, total) ? total : 0;
    };
  }

  void * createData() override
  {
    auto sample = std::make_unique<Sample>();
    sample->record = std::calloc(1, members_.size_of_);
    if (sample->record == nullptr) {
      return nullptr;
    }
    members_.init_function(sample->record, ROSIDL_RUNTIME_C_MSG_INIT_ALL);
    return sample.release();
  }

  void deleteData(void * data) override
  {
    auto * sample = static_cast<Sample *>(data);
    members_.fini_function(sample->record);
    std::free(sample->record);
    delete sample;
  }

  bool getKey(void *, rtps::InstanceHandle_t *, bool) override { return false; }

private:
  bool payload_size(const void * record, uint32_t & total) const
  {
    size_t size = 0;
    if (!cdr::sample_size(members_, record, 0, size)) {
      return false;
    }
    total = static_cast<uint32_t>(size);
    return true;
  }

  const MessageMembers & members_;
};

// RequestId.client holds a GUID as on the wire: the 12-byte prefix, then the 4-byte entity id.
std::array<uint8_t, 16> client_bytes(const rtps::GUID_t & guid)
{
  std::array<uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), guid.guidPrefix.value, rtps::GuidPrefix_t::size);
  std::memcpy(bytes.data() + rtps::GuidPrefix_t::size, guid.entityId.value, rtps::EntityId_t::size);
  return bytes;
}

rtps::GUID_t client_guid(const std::array<uint8_t, 16> & bytes)
{
  rtps::GUID_t guid;
  std::memcpy(guid.guidPrefix.value, bytes.data(), rtps::GuidPrefix_t::size);
  std::memcpy(guid.entityId.value, bytes.data() + rtps::GuidPrefix_t::size, rtps::EntityId_t::size);
  return guid;
}

// A writer's 16-byte handle folded to the 8 bytes the service layer keys callers by: the GUID
// prefix names the participant, the entity id the writer within it.
uint64_t writer_key(const rtps::InstanceHandle_t & handle)
{
  uint64_t key = 1469598103934665603ULL;  // FNV-1a
  const rtps::GUID_t guid = rtps::iHandle2GUID(handle);
  for (const uint8_t byte : guid.guidPrefix.value) {
    key = (key ^ byte) * 1099511628211ULL;
  }
  for (const uint8_t byte : guid.entityId.value) {
    key = (key ^ byte) * 1099511628211ULL;
  }
  return key;
}

int64_t to_sequence(const rtps::SequenceNumber_t & number)
{
  return static_cast<int64_t>(number.to64long());
}

rtps::SequenceNumber_t from_sequence(int64_t sequence)
{
  return rtps::SequenceNumber_t(static_cast<uint64_t>(sequence));
}

// Fast DDS 2.9 reads security files only through file:// URIs of absolute paths.
std::string file_uri(const std::string & path)
{
  return "file://" + std::filesystem::absolute(path).lexically_normal().string();
}

void add_security_properties(const SecurityFiles & files, fdds::DomainParticipantQos & qos)
{
  auto & properties = qos.properties().properties();
  const std::pair<const char *, std::string> settings[] = {
    {"dds.sec.auth.plugin", "builtin.PKI-DH"},
    {"dds.sec.auth.builtin.PKI-DH.identity_ca", file_uri(files.identity_ca)},
    {"dds.sec.auth.builtin.PKI-DH.identity_certificate", file_uri(files.certificate)},
    {"dds.sec.auth.builtin.PKI-DH.private_key", file_uri(files.private_key)},
    {"dds.sec.access.plugin", "builtin.Access-Permissions"},
    {"dds.sec.access.builtin.Access-Permissions.permissions_ca", file_uri(files.permissions_ca)},
    {"dds.sec.access.builtin.Access-Permissions.governance", file_uri(files.governance)},
    {"dds.sec.access.builtin.Access-Permissions.permissions", file_uri(files.permissions)},
    {"dds.sec.crypto.plugin", "builtin.AES-GCM-GMAC"},
  };
  for (const auto & [name, value] : settings) {
    auto same = std::find_if(properties.begin(), properties.end(),
      [&](const rtps::Property & property) { return property.name() == name; });
    if (same != properties.end()) {
      same->value(value);
    } else {
      properties.emplace_back(name, value);
    }
  }
}

// Fast DDS's default log consumer writes to standard output, where a program's output goes (the
// YAML of `call`); every kind of its log goes to standard error instead.
// Not std::call_once: a bad_alloc out of its callable leaves the flag taken where pthread_once
// does not unwind (under ThreadSanitizer), and every later participant waits on it for good.
void log_to_standard_error()
{
  static std::mutex mutex;
  static bool done = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (done) {
    return;
  }
  auto consumer = std::make_unique<eprosima::fastdds::dds::StdoutErrConsumer>();
  consumer->stderr_threshold(eprosima::fastdds::dds::Log::Kind::Info);
  eprosima::fastdds::dds::Log::ClearConsumers();
  eprosima::fastdds::dds::Log::RegisterConsumer(std::move(consumer));
  done = true;
}

// Fast DDS 2.9 reads the validity of every grant, its own and its peers', as local time whatever
// zone the grant names: off UTC, a grant counts as valid that many hours early or late. Our own
// grant is checked in UTC before this; the peers' cannot be, so this is said once.
void warn_of_local_validity()
{
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr || local.tm_gmtoff == 0) {
    return;
  }
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    std::fprintf(stderr,
      "brenquil_interfaces_dds: warning: Fast DDS judges the validity of "
      "peers' grants in local time, here %+.2g h off UTC; run with TZ=UTC for it to agree with "
      "the grants\n",
      static_cast<double>(local.tm_gmtoff) / 3600.0);
  }
}

// Deletes a participant with everything in it. Entities go before their listeners do, since the
// endpoints declare the participant after the listeners.
struct ParticipantDeleter
{
  void operator()(fdds::DomainParticipant * participant) const
  {
    participant->delete_contained_entities();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(participant);
  }
};
using ParticipantPtr = std::unique_ptr<fdds::DomainParticipant, ParticipantDeleter>;

// Fast DDS 2.9 delivers between participants of one process by pointers to each other's readers,
// and a participant deleted while another of the process was still discovering it left that other
// one holding such a pointer: deleting it then crashed (a server and a client in one process, one
// made and gone within milliseconds). Turned off, once, before the first participant of ours and
// before the profiles are first read, so that a profiles file that sets it explicitly still has
// its way: endpoints of one process then meet over the transport, as those of two processes do.
void avoid_intraprocess_delivery()
{
  static bool decided = false;  // under the factory's mutex
  if (decided) {
    return;
  }
  decided = true;
  namespace xml = eprosima::fastrtps::xmlparser;
  eprosima::fastrtps::LibrarySettingsAttributes settings =
    xml::XMLProfileManager::library_settings();
  if (settings.intraprocess_delivery == eprosima::fastrtps::INTRAPROCESS_FULL) {
    settings.intraprocess_delivery = eprosima::fastrtps::INTRAPROCESS_OFF;
    xml::XMLProfileManager::library_settings(settings);
  }
}

// Fast DDS falls back to its built-in defaults (every interface, multicast) when the profiles file
// it was given cannot be read or parsed, and says so only in its log. A named file that does not
// parse is refused here instead.
Error check_profiles_file()
{
  const char * file = std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE");
  if (file == nullptr || *file == '\0') {
    return Error::none();
  }
  // Loaded once per process: load_profiles() below finds the file parsed already.
  namespace xml = eprosima::fastrtps::xmlparser;
  if (xml::XMLProfileManager::loadXMLFile(file) != xml::XMLP_ret::XML_OK) {
    return Error::make(Code::error,
      std::string("Fast DDS: the profiles file ") + file +
        " (FASTRTPS_DEFAULT_PROFILES_FILE) could not be read or parsed");
  }
  return Error::none();
}

eprosima::fastrtps::Duration_t to_duration(std::chrono::nanoseconds span)
{
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  return eprosima::fastrtps::Duration_t(
    static_cast<int32_t>(std::min<int64_t>(seconds.count(), std::numeric_limits<int32_t>::max())),
    static_cast<uint32_t>((span - seconds).count()));
}

// The participant's lease, and its announcements often enough within it: Fast DDS announces every
// 3 s by default, and a lease shorter than that would expire between announcements.
void set_lease_duration(std::chrono::nanoseconds lease, fdds::DomainParticipantQos & qos)
{
  auto & discovery = qos.wire_protocol().builtin.discovery_config;
  discovery.leaseDuration = to_duration(lease);
  const auto announcement = std::chrono::nanoseconds(
    static_cast<int64_t>(discovery.leaseDuration_announcementperiod.to_ns()));
  if (announcement * 3 > lease) {
    discovery.leaseDuration_announcementperiod = to_duration(lease / 3);
  }
}

// ROS_LOCALHOST_ONLY=1, as ROS 2 Humble has it: one UDPv4 transport limited to 127.0.0.1 in place
// of every other, built-in ones included, whatever the profile said; unicast locators elsewhere
// are dropped, since no transport could reach them.
void restrict_to_loopback(fdds::DomainParticipantQos & qos)
{
  auto loopback = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
  loopback->interfaceWhiteList = {"127.0.0.1"};
  qos.transport().use_builtin_transports = false;
  qos.transport().user_transports = {loopback};
  const auto keep_loopback = [](eprosima::fastrtps::rtps::LocatorList_t & list) {
    eprosima::fastrtps::rtps::LocatorList_t kept;
    for (const auto & locator : list) {
      if (eprosima::fastrtps::rtps::IPLocator::isLocal(locator)) {
        kept.push_back(locator);
      }
    }
    list = kept;
  };
  keep_loopback(qos.wire_protocol().default_unicast_locator_list);
  keep_loopback(qos.wire_protocol().builtin.metatrafficUnicastLocatorList);
  keep_loopback(qos.wire_protocol().builtin.initialPeersList);
}

// The participant takes the default profile of the XML file FASTRTPS_DEFAULT_PROFILES_FILE names
// (the loopback configuration in tests), with the security properties added to it.
Error create_participant(const EndpointConfig & config, ParticipantPtr & participant)
{
  if (Error error = graph::check_enclave(config.enclave); !error.ok()) {
    return error;
  }
  // The factory's default QoS is process-wide: one endpoint reads it while no other loads it.
  static std::mutex factory_mutex;
  fdds::DomainParticipantQos qos;
  {
    std::lock_guard<std::mutex> lock(factory_mutex);
    auto * factory = fdds::DomainParticipantFactory::get_instance();
    if (factory == nullptr) {
      return Error::make(Code::error, "Fast DDS: no participant factory");
    }
    avoid_intraprocess_delivery();
    if (Error error = check_profiles_file(); !error.ok()) {
      return error;
    }
    if (factory->load_profiles() != ReturnCode::RETCODE_OK) {
      return Error::make(Code::error,
        "Fast DDS: the XML profiles (FASTRTPS_DEFAULT_PROFILES_FILE) could not be loaded");
    }
    factory->get_default_participant_qos(qos);
  }
  log_to_standard_error();
  if (config.localhost_only) {
    restrict_to_loopback(qos);
  }
  if (config.security) {
    add_security_properties(*config.security, qos);
    warn_of_local_validity();
  }
  const std::string user_data = graph::participant_user_data(config.enclave, true);
  qos.user_data().data_vec(std::vector<rtps::octet>(user_data.begin(), user_data.end()));
  if (config.lease_duration.count() > 0) {
    set_lease_duration(config.lease_duration, qos);
  }
  participant.reset(fdds::DomainParticipantFactory::get_instance()->create_participant(
    static_cast<fdds::DomainId_t>(config.domain_id), qos, nullptr, fdds::StatusMask::none()));
  if (!participant) {
    // The enclave's files passed their checks before this (preflight_enclave), so what is left
    // is rarely theirs; the middleware's log on standard error says what it was.
    return config.security ?
      Error::make(Code::error,
        "Fast DDS: the secured participant could not be created with the enclave in " +
          config.security->certificate.substr(0, config.security->certificate.rfind('/')) +
          ", whose files pass their checks (Fast DDS's log above says why)") :
      Error::make(Code::error, "Fast DDS: the participant could not be created");
  }
  return Error::none();
}

Error create_topic(fdds::DomainParticipant & participant, const std::string & name,
  const MessageMembers & members, fdds::Topic *& topic)
{
  fdds::TypeSupport type(new IntrospectionType(members));
  if (type.register_type(&participant) != ReturnCode::RETCODE_OK) {
    return Error::make(Code::error,
      "Fast DDS: type " + std::string(type.get_type_name()) + " could not be registered");
  }
  topic = participant.create_topic(name, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
  if (topic == nullptr) {
    return Error::make(Code::error, "Fast DDS: topic " + name + " could not be created");
  }
  return Error::none();
}

// What both ends of a service have: the participant, and the request and reply topics.
struct ServiceTopics
{
  fdds::Topic * requests = nullptr;
  fdds::Topic * replies = nullptr;
  // "typehash=...;" of the request and the reply endpoint, as Jazzy announces them.
  std::string request_user_data;
  std::string reply_user_data;
};

Error create_service(const EndpointConfig & config, ParticipantPtr & participant,
  ServiceTopics & topics)
{
  if (Error error = create_participant(config, participant); !error.ok()) {
    return error;
  }
  topics.request_user_data =
    graph::endpoint_user_data({}, {}, graph::type_hash(*config.request_type));
  topics.reply_user_data =
    graph::endpoint_user_data({}, {}, graph::type_hash(*config.response_type));
  if (Error error = create_topic(*participant, request_topic(config.service_name),
        *config.request_type, topics.requests);
      !error.ok())
  {
    return error;
  }
  return create_topic(*participant, reply_topic(config.service_name), *config.response_type,
    topics.replies);
}

// ROS 2's services' default QoS: reliable, volatile, keep last 10; the server's request reader
// keeps all within its limit instead (see kRequestReaderSamples). Each sample's payload is
// allocated at its size and freed when the sample leaves the history: a pool of payloads grown to
// the largest sample ever seen would keep a 256 MiB call's memory for good. (Fast DDS then takes
// no sample of zero bytes, which no writer of these types sends.)
enum class History { last_ten, requests };

template<typename Qos>
void set_service_qos(Qos & qos, History history = History::last_ten)
{
  qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
  qos.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
  if (history == History::requests) {
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    qos.resource_limits().max_samples = kRequestReaderSamples;
    qos.resource_limits().max_instances = 1;
    qos.resource_limits().max_samples_per_instance = kRequestReaderSamples;
    qos.resource_limits().allocated_samples = 16;
  } else {
    qos.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
    qos.history().depth = 10;
  }
  qos.endpoint().history_memory_policy = rtps::DYNAMIC_RESERVE_MEMORY_MODE;
}

// Fast DDS's reliability timing is made for links that rarely lose: a writer announces what it
// holds every 3 s, and a lost sample waits for that. Where the profiles leave that default, a
// writer announces every 100 ms, as Cyclone DDS does, so that a loss costs a fraction of a second.
// A profile that sets its own period keeps it.
void set_reliability_timing(fdds::DataWriterQos & qos)
{
  auto & times = qos.reliable_writer_qos().times;
  if (times.heartbeatPeriod == eprosima::fastrtps::Duration_t(3, 0)) {
    times.heartbeatPeriod = eprosima::fastrtps::Duration_t(0, 100'000'000);
  }
}

std::vector<rtps::octet> octets(const std::string & text)
{
  return {text.begin(), text.end()};
}

// The permissions file of a secured participant, empty for an unsecured one.
std::string permissions_of(const fdds::DomainParticipant & participant)
{
  for (const auto & property : participant.get_qos().properties().properties()) {
    if (property.name() == "dds.sec.access.builtin.Access-Permissions.permissions") {
      return property.value();
    }
  }
  return {};
}

// Fast DDS says no more than that an entity was not made; in a secured participant, whose
// enclave passed its checks, that is its access control refusing the topic.
Error entity_failure(const fdds::DomainParticipant & participant, const std::string & topic,
  const char * what, const char * action)
{
  const std::string permissions = permissions_of(participant);
  if (permissions.empty()) {
    return Error::make(Code::error,
      std::string("Fast DDS: ") + what + " on " + topic + " could not be created");
  }
  return Error::make(Code::security,
    std::string("Fast DDS: ") + what + " on " + topic + " was refused: the grant in " +
      permissions + " does not allow " + action + " " + topic + " in this domain");
}

Error create_writer(fdds::DomainParticipant & participant, fdds::Topic & topic,
  const std::string & user_data, fdds::DataWriterListener * listener, fdds::DataWriter *& writer)
{
  fdds::Publisher * publisher = participant.create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
  if (publisher == nullptr) {
    return Error::make(Code::error, "Fast DDS: publisher could not be created");
  }
  fdds::DataWriterQos qos = publisher->get_default_datawriter_qos();
  set_service_qos(qos);
  qos.user_data().data_vec(octets(user_data));
  // Declared as Jazzy declares it; the samples stay the plain CDR the type writes, which is XCDR1.
  // Fast DDS 2.9 keeps the declaration to itself: its discovery data carries no representation,
  // which peers read as XCDR1 all the same.
  qos.representation().m_value = {fdds::XCDR_DATA_REPRESENTATION};
  set_reliability_timing(qos);
  writer = publisher->create_datawriter(&topic, qos, listener,
    listener ? fdds::StatusMask::publication_matched() : fdds::StatusMask::none());
  if (writer == nullptr) {
    return entity_failure(participant, topic.get_name(), "the writer", "publishing on");
  }
  return Error::none();
}

Error create_reader(fdds::DomainParticipant & participant, fdds::Topic & topic,
  const std::string & user_data, fdds::DataReaderListener * listener, fdds::DataReader *& reader,
  History history = History::last_ten)
{
  fdds::Subscriber * subscriber = participant.create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
  if (subscriber == nullptr) {
    return Error::make(Code::error, "Fast DDS: subscriber could not be created");
  }
  fdds::DataReaderQos qos = subscriber->get_default_datareader_qos();
  set_service_qos(qos, history);
  qos.user_data().data_vec(octets(user_data));
  qos.type_consistency().representation.m_value = {fdds::XCDR_DATA_REPRESENTATION};
  reader = subscriber->create_datareader(&topic, qos, listener,
    listener ? fdds::StatusMask::data_available() : fdds::StatusMask::none());
  if (reader == nullptr) {
    return entity_failure(participant, topic.get_name(), "the reader", "subscribing to");
  }
  return Error::none();
}

// A writer's matched readers, by GUID, as its publication-matched callbacks report them: Fast DDS
// 2.9 does not list a writer's matched readers (DataWriter::get_matched_subscriptions is
// unsupported). The server's reply writer asks whether a caller's participant has a reader
// matched, since before that the volatile topic would lose its reply; a client's request writer
// lists them, the servers a request reached.
class MatchedReaders final : public fdds::DataWriterListener
{
public:
  using Prefix = std::array<uint8_t, rtps::GuidPrefix_t::size>;

  void on_publication_matched(fdds::DataWriter *,
    const fdds::PublicationMatchedStatus & status) override
  {
    const rtps::GUID_t reader = rtps::iHandle2GUID(status.last_subscription_handle);
    EndpointId guid;
    static_assert(rtps::GuidPrefix_t::size + rtps::EntityId_t::size == guid.size());
    std::memcpy(guid.data(), reader.guidPrefix.value, rtps::GuidPrefix_t::size);
    std::memcpy(guid.data() + rtps::GuidPrefix_t::size, reader.entityId.value,
      rtps::EntityId_t::size);
    // Called by Fast DDS, which must never be unwound through; a reader that could not be noted
    // is one fewer known, which only makes a call wait its timeout for a server that left.
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      if (status.current_count_change > 0) {
        readers_.push_back(guid);
      } else if (status.current_count_change < 0) {
        auto found = std::find(readers_.begin(), readers_.end(), guid);
        if (found != readers_.end()) {
          readers_.erase(found);
        }
      }
      listed_.reset();
    } catch (...) {
    }
  }

  bool contains_participant(const Prefix & prefix)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(readers_.begin(), readers_.end(), [&](const EndpointId & guid) {
      return std::equal(prefix.begin(), prefix.end(), guid.begin());
    });
  }

  // The readers matched now, listed again only after a change.
  EndpointList list()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!listed_) {
      listed_ = std::make_shared<const std::vector<EndpointId>>(readers_);
    }
    return listed_;
  }

private:
  std::mutex mutex_;
  std::vector<EndpointId> readers_;
  EndpointList listed_;
};

// Writes a request or reply (`what`) from its record with the identities `address` sets;
// `written`, when given, gets the sequence number Fast DDS gave it.
template<typename Address>
Error write_sample(fdds::DataWriter & writer, const char * what, const void * record,
  Address && address, rtps::SequenceNumber_t * written = nullptr)
{
  try {
    rtps::WriteParams params;
    address(params);
    Sample sample{const_cast<void *>(record), false};
    if (!writer.write(&sample, params)) {
      return Error::make(Code::error,
        std::string("Fast DDS: the ") + what +
          " could not be written (a member beyond what CDR counts, or the writer failed)");
    }
    if (written != nullptr) {
      *written = params.sample_identity().sequence_number();
    }
    return Error::none();
  } catch (const std::bad_alloc &) {
    return Error::make(Code::bad_alloc, std::string("Fast DDS: no memory for the ") + what);
  } catch (const std::exception & failure) {
    return Error::make(Code::error, std::string("Fast DDS: ") + failure.what());
  } catch (...) {
    return Error::make(Code::error, std::string("Fast DDS: the ") + what + " could not be written");
  }
}

// Calls a callback on Fast DDS's listener thread: a client's for its replies, a listener server's
// for its requests.
class CallbackListener final : public fdds::DataReaderListener
{
public:
  void on_data_available(fdds::DataReader *) override { slot.call(); }

  CallbackSlot slot;
};

class Server final : public ServerEndpoint
{
public:
  ~Server() override
  {
    requests_listener_.slot.close();
    if (replies_ != nullptr) {
      replies_->wait_for_acknowledgments(to_duration(kFinalReplyWait));
    }
  }
  Error open(const EndpointConfig & config)
  {
    ServiceTopics topics;
    if (Error error = create_service(config, participant_, topics); !error.ok()) {
      return error;
    }
    if (Error error = create_reader(*participant_, *topics.requests, topics.request_user_data,
          nullptr, requests_, History::requests);
        !error.ok())
    {
      return error;
    }
    return create_writer(*participant_, *topics.replies, topics.reply_user_data, &matched_,
      replies_);
  }

  bool wait_for_request(std::chrono::nanoseconds timeout) override
  {
    try {
      return requests_->wait_for_unread_message(
        to_duration(std::max(timeout, std::chrono::nanoseconds::zero())));
    } catch (...) {
      return false;
    }
  }

  Error on_request_available(std::function<void()> callback) override
  {
    try {
      if (requests_listener_.slot.set(std::move(callback))) {
        if (requests_->set_listener(&requests_listener_, fdds::StatusMask::data_available()) !=
          ReturnCode::RETCODE_OK)
        {
          return Error::make(Code::error, "Fast DDS: the request listener could not be set");
        }
        requests_listener_.slot.installed();
      }
      return Error::none();
    } catch (const std::bad_alloc &) {
      return Error::make(Code::bad_alloc, "Fast DDS: no memory for the request listener");
    } catch (...) {
      return Error::make(Code::error, "Fast DDS: the request listener could not be set");
    }
  }

  Taken take_request(RequestId & id, void * request) override
  {
    try {
      Sample sample{request, false};
      fdds::SampleInfo info;
      while (requests_->take_next_sample(&sample, &info) == ReturnCode::RETCODE_OK) {
        if (!info.valid_data) {
          continue;  // a writer went away: no sample in it
        }
        if (sample.malformed) {
          dropped_.fetch_add(1, std::memory_order_relaxed);
          return Taken::dropped;
        }
        // The caller names its reply reader in the related identity; a writer that does not is
        // answered on its own GUID, which a ROS 2 client accepts too.
        const rtps::GUID_t & reader = info.related_sample_identity.writer_guid();
        id.client = client_bytes(
          reader != rtps::GUID_t::unknown() ? reader : info.sample_identity.writer_guid());
        id.sequence = to_sequence(info.sample_identity.sequence_number());
        id.writer = writer_key(info.publication_handle);
        return Taken::sample;
      }
      return Taken::none;
    } catch (...) {
      // Whatever was taken is gone; say so rather than leave the caller waiting on it.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return Taken::dropped;
    }
  }

  bool reply_reader_matched(const RequestId & id) override
  {
    try {
      MatchedReaders::Prefix prefix;
      std::memcpy(prefix.data(), id.client.data(), prefix.size());
      return matched_.contains_participant(prefix);
    } catch (...) {
      return false;
    }
  }

  ReaderLosses reader_losses() override
  {
    ReaderLosses losses;
    try {
      fdds::SampleLostStatus lost;
      if (requests_->get_sample_lost_status(lost) == ReturnCode::RETCODE_OK) {
        losses.lost = static_cast<uint64_t>(std::max(lost.total_count, 0));
      }
      fdds::SampleRejectedStatus rejected;
      if (requests_->get_sample_rejected_status(rejected) == ReturnCode::RETCODE_OK) {
        losses.rejected = rejected.total_count;
      }
    } catch (...) {
      // Counters only: what could not be read stays zero.
    }
    return losses;
  }

  Error send_reply(const RequestId & id, const void * response) override
  {
    return write_sample(*replies_, "reply", response, [&](rtps::WriteParams & params) {
      params.related_sample_identity().writer_guid(client_guid(id.client));
      params.related_sample_identity().sequence_number(from_sequence(id.sequence));
    });
  }

  uint64_t dropped_samples() const override { return dropped_.load(std::memory_order_relaxed); }

private:
  MatchedReaders matched_;              // outlives the writer it listens to
  CallbackListener requests_listener_;  // and this the reader
  ParticipantPtr participant_;
  fdds::DataReader * requests_ = nullptr;
  fdds::DataWriter * replies_ = nullptr;
  std::atomic<uint64_t> dropped_{0};
};

class Client final : public ClientEndpoint
{
public:
  ~Client() override
  {
    listener_.slot.close();
    participant_.reset();
  }

  Error open(const EndpointConfig & config)
  {
    ServiceTopics topics;
    if (Error error = create_service(config, participant_, topics); !error.ok()) {
      return error;
    }
    if (Error error = create_writer(*participant_, *topics.requests, topics.request_user_data,
          &servers_, requests_);
        !error.ok())
    {
      return error;
    }
    if (Error error = create_reader(*participant_, *topics.replies, topics.reply_user_data,
          &listener_, replies_);
        !error.ok())
    {
      return error;
    }
    reply_reader_ = replies_->guid();
    request_writer_ = requests_->guid();
    response_type_ = config.response_type;
    return Error::none();
  }

  void on_reply_available(std::function<void()> callback) override
  {
    try {
      listener_.slot.set(std::move(callback));  // the listener was installed with the reader
    } catch (...) {
      // std::function's move does not throw for the callables the service layer passes.
    }
  }

  Error send_request(const void * request, int64_t & sequence) override
  {
    rtps::SequenceNumber_t written;
    Error error = write_sample(
      *requests_, "request", request,
      [&](rtps::WriteParams & params) {
        params.related_sample_identity().writer_guid(reply_reader_);
      },
      &written);
    if (error.ok()) {
      sequence = to_sequence(written);
    }
    return error;
  }

  // Every client's reader gets every reply on the reply topic, and only a reply's related identity
  // says whose it is: that is looked at first, and only this client's replies are decoded, so that
  // a reply to one of N clients costs one decode, not N. Another caller's reply is taken with its
  // bytes copied rather than decoded: should it not be the sample looked at after all (a reply
  // arriving in between pushed that one out of the last ten), it may be this client's, and is
  // decoded from the copy.
  Taken take_reply(int64_t & sequence, void * response) override
  {
    try {
      const Taken taken = take_own_reply(sequence, response);
      if (undecoded_.capacity() > kUndecodedKept) {
        std::vector<uint8_t>().swap(undecoded_);  // a huge reply's copy is not kept
      }
      return taken;
    } catch (...) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return Taken::dropped;
    }
  }

  bool server_available() override
  {
    try {
      fdds::PublicationMatchedStatus published;
      fdds::SubscriptionMatchedStatus subscribed;
      return requests_->get_publication_matched_status(published) == ReturnCode::RETCODE_OK &&
        replies_->get_subscription_matched_status(subscribed) == ReturnCode::RETCODE_OK &&
        published.current_count > 0 && subscribed.current_count > 0;
    } catch (...) {
      return false;
    }
  }

  EndpointList matched_request_readers() override
  {
    try {
      return servers_.list();
    } catch (...) {
      return nullptr;
    }
  }

  uint64_t dropped_samples() const override { return dropped_.load(std::memory_order_relaxed); }

private:
  static constexpr size_t kUndecodedKept = 64 * 1024;

  bool own(const fdds::SampleInfo & info) const
  {
    const rtps::GUID_t & to = info.related_sample_identity.writer_guid();
    return info.valid_data && (to == reply_reader_ || to == request_writer_);
  }

  Taken take_own_reply(int64_t & sequence, void * response)
  {
    fdds::SampleInfo info;
    while (replies_->get_first_untaken_info(&info) == ReturnCode::RETCODE_OK) {
      Sample sample{response, false, own(info) ? nullptr : &undecoded_};
      if (replies_->take_next_sample(&sample, &info) != ReturnCode::RETCODE_OK) {
        break;
      }
      if (!own(info)) {
        continue;  // another client's reply, or no sample
      }
      if (sample.undecoded != nullptr) {
        sample.malformed = !read_sample(*response_type_, undecoded_, response);
      }
      // Known even when the bytes are not, so that the call can be told its reply was bad.
      sequence = to_sequence(info.related_sample_identity.sequence_number());
      if (sample.malformed) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return Taken::dropped;
      }
      return Taken::sample;
    }
    return Taken::none;
  }

  CallbackListener listener_;  // outlives the reader it listens to
  MatchedReaders servers_;     // outlives the writer it listens to
  ParticipantPtr participant_;
  fdds::DataWriter * requests_ = nullptr;
  fdds::DataReader * replies_ = nullptr;
  rtps::GUID_t reply_reader_;
  rtps::GUID_t request_writer_;
  const MessageMembers * response_type_ = nullptr;
  std::vector<uint8_t> undecoded_;  // take_reply()'s alone, which one thread calls at a time
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace

std::unique_ptr<ServerEndpoint> create_server(const EndpointConfig & config, Error & error)
{
  return open_endpoint<Server, ServerEndpoint>("Fast DDS", config, error);
}

std::unique_ptr<ClientEndpoint> create_client(const EndpointConfig & config, Error & error)
{
  return open_endpoint<Client, ClientEndpoint>("Fast DDS", config, error);
}

}  // namespace brenquil::dds::fastdds
