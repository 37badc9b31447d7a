// A writer of arbitrary payload bytes on any topic and type name, for tests that put samples on
// the wire a well-behaved writer never would (malformed requests and replies): what the Cyclone
// DDS and the Fast DDS one (cyclone_raw_writer.hpp, fastdds_raw_writer.hpp) both offer, so that a
// test of either middleware writes through one. Each is reliable, volatile, keep last 10, as the
// service endpoints are, and its participant takes the loopback configuration
// (brenquil_dds_loopback), which must be pinned before it is made.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brenquil::test
{

class RawWriter
{
public:
  virtual ~RawWriter() = default;

  // Whether the participant, topic and writer were made; check before any other call.
  virtual bool ok() const = 0;
  // Waits until at least `readers` readers are matched, or `timeout` passes.
  virtual bool wait_for_readers(size_t readers, std::chrono::milliseconds timeout) = 0;
  // Until every matched reader has acknowledged every sample written.
  virtual bool wait_for_acks(std::chrono::milliseconds timeout) = 0;
  // Writes `payload` as the sample's serialised bytes, encapsulation header included (or not, as
  // the test chooses).
  virtual bool write(std::span<const uint8_t> payload) = 0;
};

}  // namespace brenquil::test
