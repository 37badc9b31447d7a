// A Fast DDS writer of arbitrary payload bytes on any topic and type name, for tests that put
// samples on the wire a well-behaved writer never would (malformed requests and replies).
//
// It joins with the participant QoS the XML profiles give (FASTRTPS_DEFAULT_PROFILES_FILE must
// name the loopback configuration before it is created), reliable, volatile, keep last 10, as the
// service endpoints are.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <fastdds/rtps/common/SampleIdentity.h>

namespace brenquil::test
{

class FastddsRawWriter
{
public:
  // Joins `domain_id` and writes on `topic` under `type_name`; check ok() before use.
  FastddsRawWriter(uint32_t domain_id, const std::string & topic, const std::string & type_name);
  ~FastddsRawWriter();
  FastddsRawWriter(const FastddsRawWriter &) = delete;
  FastddsRawWriter & operator=(const FastddsRawWriter &) = delete;

  bool ok() const;

  // Waits until at least `readers` readers are matched, or `timeout` passes.
  bool wait_for_readers(size_t readers, std::chrono::milliseconds timeout);
  // Until every matched reader has acknowledged every sample written.
  bool wait_for_acks(std::chrono::milliseconds timeout);

  // Writes `payload` as the sample's serialized bytes, encapsulation header included (or not, as
  // the test chooses). `related` becomes the sample's related identity, as a server's reply
  // carries it.
  bool write(std::span<const uint8_t> payload);
  bool write(
    std::span<const uint8_t> payload, const eprosima::fastrtps::rtps::SampleIdentity & related);

private:
  struct Entities;
  std::unique_ptr<Entities> entities_;
};

}  // namespace brenquil::test
