// The least a Fast DDS round trip costs, for scripts/bench (through bench/service_runs.py): a
// ping-pong between two processes written straight against Fast DDS, with a type that is a plain
// run of bytes (no descriptors, no codec) and the QoS and loopback profile of our endpoints, so
// that what our Fast DDS round trip costs beyond it is ours.
//
//   brenquil_bench_fastdds_anchor pong --domain D [--listener] [--enclave DIR]
//   brenquil_bench_fastdds_anchor ping --domain D --size N --seconds S [--enclave DIR]
//
// pong answers every ping with a sample of the same size until SIGTERM or SIGINT, on a thread of
// its own that waits for the next sample as our server's spin does, or with --listener on Fast
// DDS's delivery thread; it prints "ready" once its endpoints exist. ping writes one ping, waits
// for its pong, and again, and prints a JSON line of the median, the 99th percentile and the
// count of the round trips, as brenquil_bench_service roundtrip does; a payload Fast DDS cannot
// carry ends it with exit code 3. --enclave secures the participant with that enclave's files
// (a keystore made by brenquil_interfaces_dds security), as our endpoints do.
//
// The QoS is our endpoints' (dds/fastdds/endpoints.cpp): reliable, volatile, keep last 10, the
// reply side's reader keeping all up to 256 as the server's request reader does, payloads
// allocated at their size, a writer heartbeat every 100 ms. The profile is the one in
// FASTRTPS_DEFAULT_PROFILES_FILE (dds/config/fastdds.xml unless the caller named one).
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;
using ReturnCode = eprosima::fastrtps::types::ReturnCode_t;
using Clock = std::chrono::steady_clock;

constexpr auto kDiscoveryTimeout = std::chrono::seconds(30);
constexpr auto kWarmUp = std::chrono::milliseconds(500);
// A ping unanswered this long is lost; in the warm-up, which covers the pong's writer matching
// our reader after ours matched its, it is sent again.
constexpr int64_t kWarmUpWaitNs = 200'000'000;
constexpr int64_t kPongWaitNs = 10'000'000'000;
constexpr uint32_t kHeader = 4 + 8 + 4;  // encapsulation, sequence number, byte count
constexpr int32_t kReplyReaderSamples = 256;
constexpr uint32_t kTypicalSampleSize = 256;
constexpr int kCannotCarry = 3;

struct Arguments
{
  std::string mode;
  int32_t domain = -1;
  size_t size = 16;
  double seconds = 2.0;
  bool listener = false;
  std::string enclave;
};

[[noreturn]] void usage(const char * why)
{
  std::fprintf(stderr,
    "brenquil_bench_fastdds_anchor: %s\n"
    "usage: brenquil_bench_fastdds_anchor ping|pong --domain D [--size N] [--seconds S]"
    " [--listener] [--enclave DIR]\n",
    why);
  std::exit(2);
}

[[noreturn]] void fail(const char * what, int code = 1)
{
  std::fprintf(stderr, "brenquil_bench_fastdds_anchor: %s\n", what);
  std::exit(code);
}

Arguments parse(int argc, char ** argv)
{
  if (argc < 2) {
    usage("no mode");
  }
  Arguments arguments;
  arguments.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--listener") {
      arguments.listener = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage("an option without its value");
    }
    const char * value = argv[++i];
    if (option == "--domain") {
      arguments.domain = std::atoi(value);
    } else if (option == "--size") {
      arguments.size = std::strtoull(value, nullptr, 10);
    } else if (option == "--seconds") {
      arguments.seconds = std::atof(value);
    } else if (option == "--enclave") {
      arguments.enclave = value;
    } else {
      usage(("unknown option " + option).c_str());
    }
  }
  if (arguments.mode != "ping" && arguments.mode != "pong") {
    usage("unknown mode");
  }
  if (arguments.domain < 0 || arguments.domain > 232) {
    usage("--domain takes 0 to 232");
  }
  if (!(arguments.seconds >= 0 && arguments.seconds <= 86400)) {
    usage("--seconds takes 0 to 86400");
  }
  if (arguments.size > UINT32_MAX - kHeader) {
    usage("--size too large for one sample");
  }
  return arguments;
}

// A sample: its sequence number, which pairs a pong with its ping, and its bytes.
struct Payload
{
  uint64_t sequence = 0;
  std::vector<uint8_t> bytes;
};

// Plain CDR of a uint64 and a sequence of octets, little endian, copied in and out whole.
class BytesType final : public fdds::TopicDataType
{
public:
  BytesType()
  {
    setName("brenquil_bench::Bytes");
    m_typeSize = kTypicalSampleSize;
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
  }

  bool serialize(void * data, rtps::SerializedPayload_t * payload) override
  {
    const auto & sample = *static_cast<const Payload *>(data);
    const uint32_t total = kHeader + static_cast<uint32_t>(sample.bytes.size());
    if (payload->data == nullptr || total > payload->max_size) {
      return false;
    }
    const uint8_t encapsulation[4] = {0x00, 0x01, 0x00, 0x00};  // CDR, little endian
    const uint32_t count = static_cast<uint32_t>(sample.bytes.size());
    std::memcpy(payload->data, encapsulation, 4);
    std::memcpy(payload->data + 4, &sample.sequence, 8);
    std::memcpy(payload->data + 12, &count, 4);
    if (count > 0) {
      std::memcpy(payload->data + kHeader, sample.bytes.data(), count);
    }
    payload->encapsulation = CDR_LE;
    payload->length = total;
    return true;
  }

  bool deserialize(rtps::SerializedPayload_t * payload, void * data) override
  {
    auto & sample = *static_cast<Payload *>(data);
    uint32_t count = 0;
    if (payload->data == nullptr || payload->length < kHeader) {
      return false;
    }
    std::memcpy(&sample.sequence, payload->data + 4, 8);
    std::memcpy(&count, payload->data + 12, 4);
    if (count > payload->length - kHeader) {
      return false;
    }
    sample.bytes.assign(payload->data + kHeader, payload->data + kHeader + count);
    return true;
  }

  std::function<uint32_t()> getSerializedSizeProvider(void * data) override
  {
    return [data]() -> uint32_t {
      return kHeader + static_cast<uint32_t>(static_cast<Payload *>(data)->bytes.size());
    };
  }

  void * createData() override { return new Payload(); }
  void deleteData(void * data) override { delete static_cast<Payload *>(data); }
  bool getKey(void *, rtps::InstanceHandle_t *, bool) override { return false; }
};

template<typename Qos>
void set_qos(Qos & qos, bool keep_all)
{
  qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
  qos.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
  if (keep_all) {
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    qos.resource_limits().max_samples = kReplyReaderSamples;
    qos.resource_limits().max_instances = 1;
    qos.resource_limits().max_samples_per_instance = kReplyReaderSamples;
    qos.resource_limits().allocated_samples = 16;
  } else {
    qos.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
    qos.history().depth = 10;
  }
  qos.endpoint().history_memory_policy = rtps::DYNAMIC_RESERVE_MEMORY_MODE;
}

// Fast DDS 2.9 reads security files only through file:// URIs of absolute paths.
std::string file_uri(const std::string & enclave, const char * name)
{
  return "file://" + (std::filesystem::absolute(enclave) / name).lexically_normal().string();
}

// One side: its participant, a writer on the topic it sends and a reader on the one it takes.
struct Side
{
  fdds::DomainParticipant * participant = nullptr;
  fdds::DataWriter * writer = nullptr;
  fdds::DataReader * reader = nullptr;

  Side(const Arguments & arguments, const char * sends, const char * takes, bool keep_all_reads,
    fdds::DataReaderListener * listener)
  {
    auto * factory = fdds::DomainParticipantFactory::get_instance();
    if (factory->load_profiles() != ReturnCode::RETCODE_OK) {
      fail("the XML profiles (FASTRTPS_DEFAULT_PROFILES_FILE) could not be loaded");
    }
    fdds::DomainParticipantQos qos;
    factory->get_default_participant_qos(qos);
    if (!arguments.enclave.empty()) {
      const std::string & enclave = arguments.enclave;
      const std::pair<const char *, std::string> settings[] = {
        {"dds.sec.auth.plugin", "builtin.PKI-DH"},
        {"dds.sec.auth.builtin.PKI-DH.identity_ca", file_uri(enclave, "identity_ca.cert.pem")},
        {"dds.sec.auth.builtin.PKI-DH.identity_certificate", file_uri(enclave, "cert.pem")},
        {"dds.sec.auth.builtin.PKI-DH.private_key", file_uri(enclave, "key.pem")},
        {"dds.sec.access.plugin", "builtin.Access-Permissions"},
        {"dds.sec.access.builtin.Access-Permissions.permissions_ca",
          file_uri(enclave, "permissions_ca.cert.pem")},
        {"dds.sec.access.builtin.Access-Permissions.governance",
          file_uri(enclave, "governance.p7s")},
        {"dds.sec.access.builtin.Access-Permissions.permissions",
          file_uri(enclave, "permissions.p7s")},
        {"dds.sec.crypto.plugin", "builtin.AES-GCM-GMAC"},
      };
      for (const auto & [name, value] : settings) {
        qos.properties().properties().emplace_back(name, value);
      }
    }
    participant = factory->create_participant(arguments.domain, qos);
    if (participant == nullptr) {
      fail("the participant could not be created");
    }
    fdds::TypeSupport type(new BytesType());
    if (type.register_type(participant) != ReturnCode::RETCODE_OK) {
      fail("the type could not be registered");
    }
    fdds::Topic * out =
      participant->create_topic(sends, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    fdds::Topic * in =
      participant->create_topic(takes, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    fdds::Publisher * publisher = participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    fdds::Subscriber * subscriber = participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    if (out == nullptr || in == nullptr || publisher == nullptr || subscriber == nullptr) {
      fail("the topics could not be created");
    }
    fdds::DataWriterQos writer_qos = publisher->get_default_datawriter_qos();
    set_qos(writer_qos, false);
    auto & times = writer_qos.reliable_writer_qos().times;
    if (times.heartbeatPeriod == eprosima::fastrtps::Duration_t(3, 0)) {
      times.heartbeatPeriod = eprosima::fastrtps::Duration_t(0, 100'000'000);
    }
    writer = publisher->create_datawriter(out, writer_qos);
    fdds::DataReaderQos reader_qos = subscriber->get_default_datareader_qos();
    set_qos(reader_qos, keep_all_reads);
    reader = subscriber->create_datareader(in, reader_qos, listener,
      listener ? fdds::StatusMask::data_available() : fdds::StatusMask::none());
    if (writer == nullptr || reader == nullptr) {
      fail("the writer or the reader could not be created");
    }
  }
  Side(const Side &) = delete;
  Side & operator=(const Side &) = delete;
  ~Side()
  {
    participant->delete_contained_entities();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(participant);
  }

  // The one peer's reader and writer both matched.
  void wait_for_peer() const
  {
    const auto until = Clock::now() + kDiscoveryTimeout;
    fdds::PublicationMatchedStatus published;
    fdds::SubscriptionMatchedStatus subscribed;
    for (;;) {
      writer->get_publication_matched_status(published);
      reader->get_subscription_matched_status(subscribed);
      if (published.current_count > 0 && subscribed.current_count > 0) {
        return;
      }
      if (Clock::now() > until) {
        fail("no peer matched");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

constexpr const char * kPingTopic = "rt/brenquil_bench_anchor_ping";
constexpr const char * kPongTopic = "rt/brenquil_bench_anchor_pong";

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int)
{
  stop_requested = 1;
}

// Takes every ping waiting and answers each with a pong of the same bytes.
void answer_all(fdds::DataReader & reader, fdds::DataWriter & writer, Payload & sample)
{
  fdds::SampleInfo info;
  while (reader.take_next_sample(&sample, &info) == ReturnCode::RETCODE_OK) {
    if (info.valid_data && !writer.write(&sample)) {
      fail("a pong could not be written", kCannotCarry);
    }
  }
}

class Answerer final : public fdds::DataReaderListener
{
public:
  void on_data_available(fdds::DataReader * reader) override
  {
    answer_all(*reader, *writer, sample_);
  }

  fdds::DataWriter * writer = nullptr;

private:
  Payload sample_;
};

int pong(const Arguments & arguments)
{
  std::signal(SIGTERM, request_stop);
  std::signal(SIGINT, request_stop);
  Answerer answerer;
  Side side(arguments, kPongTopic, kPingTopic, true, arguments.listener ? &answerer : nullptr);
  answerer.writer = side.writer;
  std::printf("ready\n");
  std::fflush(stdout);
  Payload sample;
  while (!stop_requested) {
    if (arguments.listener) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (side.reader->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100'000'000)))
    {
      answer_all(*side.reader, *side.writer, sample);
    }
  }
  return 0;
}

int64_t percentile(const std::vector<int64_t> & sorted, double fraction)
{
  const size_t rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// One ping and its pong, the pong waited for at most `wait_ns`; false when none came.
bool round_trip(const Side & side, Payload & ping, Payload & pong, int64_t wait_ns)
{
  ++ping.sequence;
  if (!side.writer->write(&ping)) {
    fail("a ping of this size could not be written", kCannotCarry);
  }
  const auto until = Clock::now() + std::chrono::nanoseconds(wait_ns);
  fdds::SampleInfo info;
  for (;;) {
    while (side.reader->take_next_sample(&pong, &info) == ReturnCode::RETCODE_OK) {
      if (info.valid_data && pong.sequence == ping.sequence) {
        if (pong.bytes.size() != ping.bytes.size()) {
          fail("a pong of another size than its ping");
        }
        return true;
      }
    }
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) {
      return false;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    side.reader->wait_for_unread_message(eprosima::fastrtps::Duration_t(
      static_cast<int32_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000)));
  }
}

int ping(const Arguments & arguments)
{
  Side side(arguments, kPingTopic, kPongTopic, false, nullptr);
  side.wait_for_peer();
  Payload ping;
  Payload pong;
  ping.bytes.resize(arguments.size);
  for (size_t i = 0; i < ping.bytes.size(); ++i) {
    ping.bytes[i] = static_cast<uint8_t>(i);
  }
  // Until the first pong, and for the warm-up after it: a pong lost while the pong's writer had
  // not matched our reader yet is a ping sent again.
  const auto discovered_by = Clock::now() + kDiscoveryTimeout;
  while (!round_trip(side, ping, pong, kWarmUpWaitNs)) {
    if (Clock::now() > discovered_by) {
      fail("no pong came");
    }
  }
  const auto warm_until = Clock::now() + kWarmUp;
  while (Clock::now() < warm_until) {
    round_trip(side, ping, pong, kPongWaitNs);
  }
  std::vector<int64_t> samples;
  samples.reserve(1 << 16);
  const auto until = Clock::now() + std::chrono::duration<double>(arguments.seconds);
  for (;;) {
    const auto start = Clock::now();
    if (!round_trip(side, ping, pong, kPongWaitNs)) {
      fail("a pong did not come within 10 s");
    }
    const auto end = Clock::now();
    samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    if (end >= until) {
      break;
    }
  }
  std::sort(samples.begin(), samples.end());
  std::printf("{\"median_ns\": %lld, \"p99_ns\": %lld, \"count\": %zu}\n",
    static_cast<long long>(percentile(samples, 0.5)),
    static_cast<long long>(percentile(samples, 0.99)), samples.size());
  return 0;
}

}  // namespace

int main(int argc, char ** argv)
{
  setenv("FASTRTPS_DEFAULT_PROFILES_FILE", BRENQUIL_DDS_CONFIG_DIR "/fastdds.xml", 0);
  const Arguments arguments = parse(argc, argv);
  return arguments.mode == "pong" ? pong(arguments) : ping(arguments);
}
