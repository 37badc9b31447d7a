// A Cyclone DDS sertype for the request and reply topics of a ROS 2 service, over any message an
// introspection descriptor describes. A sample on the wire is the encapsulation header, the
// 16-byte request header (uint64 client id, int64 sequence number) and the message's members,
// aligned from the byte after the encapsulation header.
//
// Writers and readers of this sertype see a ServiceSample: the header plus a pointer to the
// caller's record. Writing serialises straight from that record; taking decodes straight into it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "transport/transport.hpp"

struct ddsi_sertype;

namespace brenquil::dds::cyclonedds
{

// What to_sample made of a sample.
enum class SampleState : uint8_t {
  empty,         // nothing was taken into it
  decoded,       // header and record hold the sample
  other_client,  // a reply to another client: only the header was read, the record is untouched
  malformed,     // the header was read, the members are not valid CDR of the type
  no_memory,     // the header was read, storage for the record's members could not be had
};

struct ServiceSample
{
  uint64_t client_id = 0;
  int64_t sequence = 0;
  // Writing: the record to serialise. Taking: an initialised record to decode into.
  void * record = nullptr;
  // Taking only: when set, samples of another client id are not decoded.
  bool only_own_client = false;
  uint64_t own_client_id = 0;
  SampleState state = SampleState::empty;
};

// Counts samples that could not be taken: those the sertype refuses outright (no readable
// header) and those the endpoint drops when taking. Shared by the sertype and its endpoint, since
// Cyclone may keep the sertype alive a little longer than the endpoint.
using DropCounter = std::shared_ptr<std::atomic<uint64_t>>;

// A new sertype named as ROS 2 names `type` on the wire (dds_type_name). Null when out of memory.
// Each one is distinct, even for the same descriptor, so that every endpoint counts only its own
// drops; Cyclone converts between two of them through their serialised form.
ddsi_sertype * create_service_sertype(const MessageMembers & type, DropCounter dropped);

// Releases a sertype that Cyclone did not take ownership of.
void free_service_sertype(ddsi_sertype * sertype);

}  // namespace brenquil::dds::cyclonedds
