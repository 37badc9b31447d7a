// The Fast DDS RawWriter (raw_writer.hpp), which can also give a sample the related identity a
// server's reply carries. It joins with the participant QoS the XML profiles give
// (FASTRTPS_DEFAULT_PROFILES_FILE).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <fastdds/rtps/common/SampleIdentity.h>

#include "raw_writer.hpp"

namespace brenquil::test
{

class FastddsRawWriter final : public RawWriter
{
public:
  // Joins `domain_id` and writes on `topic` under `type_name`; check ok() before use.
  FastddsRawWriter(uint32_t domain_id, const std::string & topic, const std::string & type_name);
  ~FastddsRawWriter() override;
  FastddsRawWriter(const FastddsRawWriter &) = delete;
  FastddsRawWriter & operator=(const FastddsRawWriter &) = delete;

  bool ok() const override;
  bool wait_for_readers(size_t readers, std::chrono::milliseconds timeout) override;
  bool wait_for_acks(std::chrono::milliseconds timeout) override;
  bool write(std::span<const uint8_t> payload) override;
  // As write(payload), the sample's related identity `related`, as a server's reply carries it.
  bool write(std::span<const uint8_t> payload,
    const eprosima::fastrtps::rtps::SampleIdentity & related);

private:
  struct Entities;
  std::unique_ptr<Entities> entities_;
};

}  // namespace brenquil::test
