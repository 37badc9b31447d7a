// USER_DATA as ROS 2's middleware layers fill it, Humble and Jazzy alike: `key=value;` entries.
//   participant:  enclave=<enclave>;            (Fast DDS's layer adds one NUL byte)
//   Cyclone DDS:  serviceid=<id>;typehash=...;  on a server's request reader and reply writer,
//                 clientid=<id>;typehash=...;   on a client's request writer and reply reader
//   Fast DDS:     typehash=...;                 on every endpoint (Humble's carry none)
// Humble ignores typehash, Jazzy reads it; both ignore keys they do not know, and so does this.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transport/transport.hpp"

namespace brenquil::dds::graph
{

// The enclave a participant announces when none is given.
inline constexpr std::string_view kDefaultEnclave = "/";

// The longest enclave name ROS 2 accepts.
inline constexpr size_t kMaxEnclaveLength = 255;

// Refuses an enclave that would break the `key=value;` form (a ';' or a NUL in it), or make the
// participant's discovery data too large (longer than ROS 2 allows).
Error check_enclave(std::string_view enclave);

// "enclave=<enclave>;", with the NUL byte after it for Fast DDS.
std::string participant_user_data(std::string_view enclave, bool trailing_nul);

// "<id_key>=<id>;typehash=<hash>;" (either part left out when its value is empty).
std::string endpoint_user_data(std::string_view id_key, std::string_view id, std::string_view hash);

// The id Cyclone DDS's ROS 2 layer names a service or client by: the participant's GUID prefix
// and a counter (big-endian), each byte in hexadecimal, joined by '.', the first at width 2.
std::string cyclone_endpoint_id(const std::array<uint8_t, 12> & prefix, uint32_t counter);

// The entries of USER_DATA. Tolerant as ROS 2 is: NUL bytes end the text, entries without '='
// or with an empty key are passed over, a last entry without ';' still counts, the first of
// repeated keys wins.
std::map<std::string, std::string> parse_user_data(std::span<const uint8_t> bytes);
std::optional<std::string> user_data_value(std::span<const uint8_t> bytes, std::string_view key);

}  // namespace brenquil::dds::graph
