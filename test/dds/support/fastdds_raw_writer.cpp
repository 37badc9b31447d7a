/*
 * Puts arbitrary bytes on a DDS topic through Fast DDS by registering a type whose serialiser
 * copies a span unchanged. The constructor makes the participant, type, topic, publisher and
 * writer in that order, and a failure on the way leaves the writer pointer null. ok() tests that
 * pointer, and the waits and both writes return false without it. The writes hand Fast DDS the
 * address of a span, which RawBytesType casts back from a void pointer, so both sides must agree
 * on that exact type.
 */
#include "fastdds_raw_writer.hpp"

#include <cstring>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/common/SerializedPayload.h>
#include <fastdds/rtps/common/WriteParams.h>

namespace brenquil::test
{

namespace
{

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

// Samples are spans of bytes, copied into the payload as they are.
class RawBytesType final : public fdds::TopicDataType
{
public:
  explicit RawBytesType(const std::string & name)
  {
    setName(name.c_str());
    // A starting size, not a limit: under the realloc memory policy the constructor sets, a
    // 300-byte sample gets the 300 bytes getSerializedSizeProvider() reports.
    m_typeSize = 256;
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
  }

  bool serialize(void * data, rtps::SerializedPayload_t * payload) override
  {
    const auto & bytes = *static_cast<const std::span<const uint8_t> *>(data);
    if (bytes.size() > payload->max_size) {
      return false;
    }
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes;
    // such a sample goes out with length 0.
    if (!bytes.empty()) {
      std::memcpy(payload->data, bytes.data(), bytes.size());
    }
    payload->length = static_cast<uint32_t>(bytes.size());
    return true;
  }

  bool deserialize(rtps::SerializedPayload_t *, void *) override { return false; }

  std::function<uint32_t()> getSerializedSizeProvider(void * data) override
  {
    // Captures the pointer, not the size, so the span must still be alive when the function is
    // called.
    return [data] {
      return static_cast<uint32_t>(static_cast<const std::span<const uint8_t> *>(data)->size());
    };
  }

  void * createData() override { return new std::span<const uint8_t>(); }
  void deleteData(void * data) override { delete static_cast<std::span<const uint8_t> *>(data); }
  bool getKey(void *, rtps::InstanceHandle_t *, bool) override { return false; }
};

}  // namespace

struct FastddsRawWriter::Entities
{
  fdds::DomainParticipant * participant = nullptr;
  fdds::DataWriter * writer = nullptr;
};

FastddsRawWriter::FastddsRawWriter(uint32_t domain_id, const std::string & topic_name,
  const std::string & type_name)
: entities_(std::make_unique<Entities>())
{
  auto * factory = fdds::DomainParticipantFactory::get_instance();
  // Must come before the default participant QoS is read, or the XML profiles would not be
  // reflected in it.
  factory->load_profiles();
  entities_->participant = factory->create_participant(static_cast<fdds::DomainId_t>(domain_id),
    factory->get_default_participant_qos());
  if (entities_->participant == nullptr) {
    return;
  }
  fdds::TypeSupport type(new RawBytesType(type_name));
  // create_topic() looks the type up by name, so registration has to precede it. TypeSupport takes
  // ownership of the RawBytesType.
  type.register_type(entities_->participant);
  fdds::Topic * topic =
    entities_->participant->create_topic(topic_name, type_name, fdds::TOPIC_QOS_DEFAULT);
  fdds::Publisher * publisher =
    entities_->participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
  if (topic == nullptr || publisher == nullptr) {
    // The participant stays set, so the destructor still releases it and whichever of the two was
    // made.
    return;
  }
  fdds::DataWriterQos qos = publisher->get_default_datawriter_qos();
  qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
  qos.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
  qos.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
  qos.history().depth = 10;
  qos.endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  entities_->writer = publisher->create_datawriter(topic, qos);
}

FastddsRawWriter::~FastddsRawWriter()
{
  if (entities_->participant != nullptr) {
    // A participant that still holds entities refuses deletion, so its contents go first.
    entities_->participant->delete_contained_entities();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(entities_->participant);
  }
}

bool FastddsRawWriter::ok() const
{
  return entities_->writer != nullptr;
}

bool FastddsRawWriter::wait_for_readers(size_t readers, std::chrono::milliseconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ok()) {
    fdds::PublicationMatchedStatus status;
    entities_->writer->get_publication_matched_status(status);
    // Tested before the deadline, so a zero timeout still gets one look. The sign check keeps a
    // negative count from becoming a huge size_t.
    if (status.current_count >= 0 && static_cast<size_t>(status.current_count) >= readers) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool FastddsRawWriter::wait_for_acks(std::chrono::milliseconds timeout)
{
  // Duration_t takes whole seconds and the remainder in nanoseconds: 1500 ms becomes 1 and
  // 500000000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - seconds);
  return ok() &&
    entities_->writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(
      static_cast<int32_t>(seconds.count()), static_cast<uint32_t>(nanoseconds.count()))) ==
    eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK;
}

bool FastddsRawWriter::write(std::span<const uint8_t> payload)
{
  // The address of the parameter is enough, since the span is serialised before the call returns.
  return ok() && entities_->writer->write(&payload);
}

bool FastddsRawWriter::write(std::span<const uint8_t> payload, const rtps::SampleIdentity & related)
{
  rtps::WriteParams params;
  params.related_sample_identity(related);
  return ok() && entities_->writer->write(&payload, params);
}

}  // namespace brenquil::test
