// The governance and permissions documents of a keystore, and the names shared by creating and
// checking one.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brenquil_interfaces/dds/security.h"
#include "security/xml.hpp"
#include "transport/transport.hpp"

namespace brenquil::dds::keystore
{

// Files of the keystore, relative to its root.
inline constexpr const char * identity_ca_certificate = "public/identity_ca.cert.pem";
inline constexpr const char * permissions_ca_certificate = "public/permissions_ca.cert.pem";
inline constexpr const char * identity_ca_key = "private/identity_ca.key.pem";
inline constexpr const char * permissions_ca_key = "private/permissions_ca.key.pem";
inline constexpr const char * governance = "enclaves/governance.p7s";

// Ten years, as ROS 2's tools make certificates and grants last.
inline constexpr std::time_t ten_years = 3652L * 24 * 60 * 60;

// How far a grant made now starts in the past. Fast DDS 2.9 reads a grant's times as local time,
// so a grant starting now would start for it up to 12 hours late west of UTC; no zone lies
// further from UTC than 14 hours.
inline constexpr std::time_t widest_zone_offset = 14L * 60 * 60;

// The domain `domain_id` stands for (ROS_DOMAIN_ID for DOMAIN_FROM_ENVIRONMENT), 0 to 232.
Error resolve_domain(int32_t domain_id, uint32_t & domain);

// ROS 2's default governance for `domain`: authenticated participants only, discovery,
// liveliness and every topic's metadata and data encrypted, RTPS messages signed.
std::string governance_xml(uint32_t domain);

// One use of a topic by an enclave's role: publish or subscribe.
struct TopicUse
{
  bool publish = false;
  std::string topic;
};

// What `role` does on the wire for `services` (empty: "/slave_control"); none for ROLE_ALL.
std::vector<TopicUse> role_topics(brenquil_interfaces__dds__security_role_t role,
  const std::vector<std::string> & services);

// What a ROS 2 Humble node publishes and subscribes by default: the graph's discovery topic,
// rosout, parameter events and the parameter services of any node name.
std::vector<TopicUse> ros_node_topics();

// Empty when `service` is a ROS 2 service name this library can serve; otherwise why not.
std::string service_name_problem(std::string_view service);

// The checks every use of enclave options makes, each refusal Code::invalid_argument and named
// after `what` ("create_enclave"): the keystore and enclave given, the enclave's name, the role
// (server, client or all, or also unspecified when `unspecified_role` is allowed), the services
// (ROS 2 service names) and the domain (into `domain`).
Error read_enclave_options(const char * what, const char * keystore, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t & options, bool unspecified_role,
  std::vector<std::string> & services, uint32_t & domain);

struct Grant
{
  std::string enclave;
  std::time_t not_before = 0;
  std::time_t not_after = 0;
  uint32_t domain = 0;
  brenquil_interfaces__dds__security_role_t role = BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER;
  std::vector<std::string> services;
  bool ros_node = false;  // also what a ROS 2 node uses by default
};

// One grant for subject "CN=<enclave>", DENY by default, allowing the role's topics.
std::string permissions_xml(const Grant & grant);

// Whether the <domains> of a rule name `domain` (an <id> or an <id_range>).
bool domain_matches(const xml::Element * domains, uint32_t domain);
// Whether a domain_rule of the governance document (its root <dds>) covers `domain`.
bool governance_covers(const xml::Element & root, uint32_t domain);
bool governance_covers(std::string_view document, uint32_t domain);

// "2026-12-24T01:02:03Z": xs:dateTime in UTC, as grants write validity.
std::string format_time(std::time_t time);
// Reads what format_time writes, with optional fractional seconds and a "Z" or "+hh:mm" zone.
std::optional<std::time_t> parse_time(std::string_view text);

}  // namespace brenquil::dds::keystore
