// The Cyclone DDS RawWriter (raw_writer.hpp). Its participant reads its configuration from
// CYCLONEDDS_URI; the writer offers no type information, so it matches by type name alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "raw_writer.hpp"

namespace brenquil::test
{

class CycloneRawWriter final : public RawWriter
{
public:
  // Joins `domain_id` and writes on `topic` under `type_name`; check ok() before use.
  CycloneRawWriter(uint32_t domain_id, const std::string & topic, const std::string & type_name);
  ~CycloneRawWriter() override;
  CycloneRawWriter(const CycloneRawWriter &) = delete;
  CycloneRawWriter & operator=(const CycloneRawWriter &) = delete;

  bool ok() const override { return writer_ > 0; }
  bool wait_for_readers(size_t readers, std::chrono::milliseconds timeout) override;
  bool wait_for_acks(std::chrono::milliseconds timeout) override;
  bool write(std::span<const uint8_t> payload) override;

private:
  int32_t participant_ = 0;
  int32_t writer_ = 0;
};

}  // namespace brenquil::test
