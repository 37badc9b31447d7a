// A Cyclone DDS writer of arbitrary payload bytes on any topic and type name, for tests that put
// samples on the wire a well-behaved writer never would (malformed requests and replies).
//
// Its participant reads its configuration from CYCLONEDDS_URI, which must name the loopback
// configuration before it is created. The writer is reliable, volatile, keep last 10, as the
// service endpoints are, and offers no type information, so it matches by type name alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace brenquil::test
{

class CycloneRawWriter
{
public:
  // Joins `domain_id` and writes on `topic` under `type_name`; check ok() before use.
  CycloneRawWriter(uint32_t domain_id, const std::string & topic, const std::string & type_name);
  ~CycloneRawWriter();
  CycloneRawWriter(const CycloneRawWriter &) = delete;
  CycloneRawWriter & operator=(const CycloneRawWriter &) = delete;

  bool ok() const {return writer_ > 0;}

  // Waits until at least `readers` readers are matched, or `timeout` passes.
  bool wait_for_readers(size_t readers, std::chrono::milliseconds timeout);
  // Until every matched reader has acknowledged every sample written.
  bool wait_for_acks(std::chrono::milliseconds timeout);

  // Writes `payload` as the sample's serialised bytes, encapsulation header included (or not, as
  // the test chooses).
  bool write(std::span<const uint8_t> payload);

private:
  int32_t participant_ = 0;
  int32_t writer_ = 0;
};

}  // namespace brenquil::test
