/*
 * Builds the governance and permissions XML of DDS-Security, and checks the options and existing
 * documents around them. Caller options are validated first, giving a list of service names and a
 * domain number; a Grant then becomes allow rules, with service names mapped to the topics its
 * role publishes or subscribes to. In the other direction, a parsed governance document is
 * searched for a rule covering a domain, and time strings are turned back into UTC seconds. The
 * functions share no state, but domain resolution may read the process environment.
 */
#include "security/documents.hpp"

#include "security/settings.hpp"
#include "security/xml.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brenquil::dds::keystore
{

namespace
{

// Governance and permissions both name their single domain through this, in the "id" form that
// domain_matches compares.
void write_domains(xml::Writer & writer, uint32_t domain)
{
  writer.open("domains");
  writer.element("id", std::to_string(domain));
  writer.close();
}

// A publish or subscribe criterion. Without partitions it covers the default partition only,
// so the unrestricted role names "*" as well.
void write_criterion(xml::Writer & writer, const char * action, const std::string & topic,
  bool every_partition)
{
  writer.open(action);
  writer.open("topics");
  writer.element("topic", topic);
  writer.close();
  if (every_partition) {
    writer.open("partitions");
    writer.element("partition", "*");
    writer.close();
  }
  writer.close();
}

// The root every document of DDS-Security has.
void open_dds(xml::Writer & writer)
{
  // The element is left open so that whatever the caller writes next nests inside it.
  writer.open("dds");
  writer.attribute("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
}

}  // namespace

// The DDS-Security schema of governance and permissions documents bounds a domain id at 230
// (Cyclone DDS refuses to parse a document naming 231 or 232), below the 232 a participant may
// join unsecured.
constexpr unsigned long kMaxSecuredDomain = 230;

// Turns the caller's choice into a domain from 0 to 230. The "from environment" value reads
// ROS_DOMAIN_ID, where unset and empty both mean 0. `domain` is written only on success.
Error resolve_domain(int32_t domain_id, uint32_t & domain)
{
  if (domain_id == BRENQUIL_INTERFACES_DDS_DOMAIN_FROM_ENVIRONMENT) {
    const char * value = std::getenv("ROS_DOMAIN_ID");
    if (value == nullptr || *value == '\0') {
      domain = 0;
      return Error::none();
    }
    char * end = nullptr;
    // strtoul reports overflow only through errno and does not reset it, so a stale value would
    // look like a failure.
    errno = 0;
    const unsigned long parsed = std::strtoul(value, &end, 10);
    // strtoul accepts a sign and wraps negative numbers, so a leading sign is refused outright.
    // "42" passes, "42x" stops at the x, "abc" leaves `end` at its first letter, and "231" is over
    // the limit.
    if (errno != 0 || *end != '\0' || value[0] == '-' || value[0] == '+' ||
      parsed > kMaxSecuredDomain) {
      return Error::make(Code::invalid_argument,
        std::string("ROS_DOMAIN_ID \"") + value +
          "\" is not a domain id from 0 to 230, the domains DDS-Security documents can name");
    }
    domain = static_cast<uint32_t>(parsed);
    return Error::none();
  }
  if (domain_id < 0 || static_cast<unsigned long>(domain_id) > kMaxSecuredDomain) {
    return Error::make(Code::invalid_argument,
      "domain id " + std::to_string(domain_id) +
        " is not from 0 to 230, the domains DDS-Security documents can name");
  }
  domain = static_cast<uint32_t>(domain_id);
  return Error::none();
}

// One rule covers the domain and one topic rule, "*", gives all its topics the same protection.
// With read and write access control on, which participant may use which topic is left to the
// permissions documents. Message contents are encrypted at the data and metadata levels, while the
// RTPS message as a whole is only signed.
std::string governance_xml(uint32_t domain)
{
  xml::Writer writer;
  open_dds(writer);
  writer.open("domain_access_rules");
  writer.open("domain_rule");
  write_domains(writer, domain);
  writer.element("allow_unauthenticated_participants", "false");
  writer.element("enable_join_access_control", "true");
  writer.element("discovery_protection_kind", "ENCRYPT");
  writer.element("liveliness_protection_kind", "ENCRYPT");
  writer.element("rtps_protection_kind", "SIGN");
  writer.open("topic_access_rules");
  writer.open("topic_rule");
  writer.element("topic_expression", "*");
  writer.element("enable_discovery_protection", "true");
  writer.element("enable_liveliness_protection", "true");
  writer.element("enable_read_access_control", "true");
  writer.element("enable_write_access_control", "true");
  writer.element("metadata_protection_kind", "ENCRYPT");
  writer.element("data_protection_kind", "ENCRYPT");
  return writer.document();
}

std::vector<TopicUse> role_topics(brenquil_interfaces__dds__security_role_t role,
  const std::vector<std::string> & services)
{
  std::vector<TopicUse> uses;
  // Only these two roles map to service topics. Any other gets an empty list; permissions_xml
  // handles the "all" role itself with wildcards.
  if (role != BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER &&
    role != BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT)
  {
    return uses;
  }
  const bool server = role == BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER;
  // Stands in only when no service was named; naming even one replaces it.
  const std::vector<std::string> defaults{"/slave_control"};
  for (const auto & service : services.empty() ? defaults : services) {
    // The two roles mirror each other: a server subscribes to requests and publishes replies, a
    // client publishes requests and subscribes to replies. For a server the pair is {false,
    // request} and {true, reply}.
    uses.push_back({!server, request_topic(service)});
    uses.push_back({server, reply_topic(service)});
  }
  return uses;
}

std::vector<TopicUse> ros_node_topics()
{
  // The first member is true for publishing. The node both sends and receives discovery data and
  // parameter events, but only publishes its log.
  std::vector<TopicUse> uses{
    {true, "ros_discovery_info"},
    {false, "ros_discovery_info"},
    {true, "rt/rosout"},
    {true, "rt/parameter_events"},
    {false, "rt/parameter_events"},
  };
  // The parameter services every node serves, under the node's own name.
  for (const char * service : {"describe_parameters", "get_parameter_types", "get_parameters",
         "list_parameters", "set_parameters", "set_parameters_atomically"})
  {
    // The "*" stands where the node name goes, so the grant does not depend on it. Requests are
    // subscribed and replies published, which is the serving side only; calling another node's
    // parameter services is not covered.
    uses.push_back({false, std::string("rq/*/") + service + "Request"});
    uses.push_back({true, std::string("rr/*/") + service + "Reply"});
  }
  return uses;
}

// Returns an empty string for a usable name, otherwise the message to show. One leading '/' is
// optional, so "/a/b" and "a/b" both pass, while "", "/", "//a", "a//b" and "a/" are refused. As
// '*' is refused too, a service name cannot turn its topic into a wildcard.
std::string service_name_problem(std::string_view service)
{
  std::string_view tokens = service;
  if (!tokens.empty() && tokens.front() == '/') {
    tokens.remove_prefix(1);
  }
  if (tokens.empty()) {
    return "service name \"" + std::string(service) + "\" is empty";
  }
  for (size_t at = 0; at < tokens.size(); ++at) {
    const char c = tokens[at];
    const bool token_character =
      (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // A '/' counts only between two tokens: not first, not last and not after another '/'.
    const bool separator = c == '/' && at > 0 && tokens[at - 1] != '/' && at + 1 < tokens.size();
    if (!token_character && !separator) {
      return "service name \"" + std::string(service) +
        "\" is not '/'-separated tokens of "
        "letters, digits and '_'";
    }
  }
  return {};
}

// Checks the raw C options in an order that tests each pointer before it is read, then resolves
// the domain last. Names are appended to `services` as they pass, so after an error it may hold
// some of them. An empty list is accepted here, and role_topics then uses its default.
Error read_enclave_options(const char * what, const char * keystore, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t & options, bool unspecified_role,
  std::vector<std::string> & services, uint32_t & domain)
{
  const auto refuse = [what](std::string_view why) {
    return Error::make(Code::invalid_argument, std::string(what) + ": " + std::string(why));
  };
  if (keystore == nullptr || *keystore == '\0' || enclave == nullptr) {
    return refuse("the keystore and enclave are required");
  }
  if (std::string problem = enclave_name_problem(enclave); !problem.empty()) {
    return Error::make(Code::invalid_argument, problem);
  }
  // The unspecified role is valid only for callers that ask for it through `unspecified_role`; the
  // refusal text lists the matching choices.
  if (options.role != BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER &&
    options.role != BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT &&
    options.role != BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_ALL &&
    !(unspecified_role && options.role == BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_UNSPECIFIED))
  {
    return refuse(unspecified_role ? "unknown role (unspecified, server, client or all)" :
                                     "the role must be server, client or all");
  }
  // A null array is fine as long as the count is zero.
  if (options.service_count > 0 && options.services == nullptr) {
    return refuse("service_count without services");
  }
  for (size_t i = 0; i < options.service_count; ++i) {
    if (options.services[i] == nullptr) {
      return refuse("a service name is null");
    }
    if (std::string problem = service_name_problem(options.services[i]); !problem.empty()) {
      return Error::make(Code::invalid_argument, problem);
    }
    services.emplace_back(options.services[i]);
  }
  return resolve_domain(options.domain_id, domain);
}

std::string permissions_xml(const Grant & grant)
{
  xml::Writer writer;
  open_dds(writer);
  writer.open("permissions");
  writer.open("grant");
  writer.attribute("name", grant.enclave);
  // The grant applies to the participant whose identity certificate has this subject, so that
  // certificate's common name must equal the enclave name.
  writer.element("subject_name", "CN=" + grant.enclave);
  writer.open("validity");
  writer.element("not_before", format_time(grant.not_before));
  writer.element("not_after", format_time(grant.not_after));
  writer.close();
  writer.open("allow_rule");
  write_domains(writer, grant.domain);
  // Criteria written here carry no partitions, so server, client and node topics are granted in
  // the default partition only.
  const auto write_uses = [&writer](const std::vector<TopicUse> & uses) {
    for (const auto & use : uses) {
      write_criterion(writer, use.publish ? "publish" : "subscribe", use.topic, false);
    }
  };
  // The "all" role gets four criteria: each action once for the default partition and once for
  // named ones. `services` and `ros_node` are not consulted, since "*" already includes their
  // topics.
  if (grant.role == BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_ALL) {
    for (const char * action : {"publish", "subscribe"}) {
      write_criterion(writer, action, "*", false);
      write_criterion(writer, action, "*", true);
    }
  } else {
    write_uses(role_topics(grant.role, grant.services));
    if (grant.ros_node) {
      write_uses(ros_node_topics());
    }
  }
  // Closes the allow rule first, so that the default becomes its sibling within the grant.
  // Anything no criterion allows is then denied.
  writer.close();
  writer.element("default", "DENY");
  return writer.document();
}

bool domain_matches(const xml::Element * domains, uint32_t domain)
{
  if (domains == nullptr) {
    return false;
  }
  for (const auto & entry : domains->children) {
    if (entry.name == "id") {
      if (entry.trimmed_text() == std::to_string(domain)) {
        return true;
      }
    } else if (entry.name == "id_range") {
      // Both bounds are inclusive, and either may be missing: no min means from 0, no max means no
      // upper limit. A min of 5 with a max of 10 matches 5 and 10 but not 11; a min of 5 alone
      // matches everything from 5 up.
      const xml::Element * min = entry.child("min");
      const xml::Element * max = entry.child("max");
      const unsigned long low = min ? std::strtoul(min->trimmed_text().c_str(), nullptr, 10) : 0;
      const bool bounded = max != nullptr;
      const unsigned long high =
        bounded ? std::strtoul(max->trimmed_text().c_str(), nullptr, 10) : 0;
      if (domain >= low && (!bounded || domain <= high)) {
        return true;
      }
    }
  }
  return false;
}

// True as soon as one domain rule names the domain. A different root element, no access rules or a
// rule without domains counts as not covered rather than as an error.
bool governance_covers(const xml::Element & root, uint32_t domain)
{
  const xml::Element * rules = root.child("domain_access_rules");
  if (root.name != "dds" || rules == nullptr) {
    return false;
  }
  for (const auto & rule : rules->children) {
    if (rule.name == "domain_rule" && domain_matches(rule.child("domains"), domain)) {
      return true;
    }
  }
  return false;
}

// Text that does not parse also counts as not covered; the parser's message is dropped.
bool governance_covers(std::string_view document, uint32_t domain)
{
  xml::Element root;
  std::string error;
  return xml::parse(document, root, error) && governance_covers(root, domain);
}

std::string format_time(std::time_t time)
{
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  char text[32];
  // The zone written out: Cyclone DDS honours it; Fast DDS 2.9 ignores any zone designator and
  // reads the fields as the local time of the process checking the grant.
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Reads what format_time writes, and also fractional seconds, which are dropped, and numeric zone
// offsets. A time without a zone is taken as UTC. Other trailing text gives nullopt.
std::optional<std::time_t> parse_time(std::string_view text)
{
  std::tm parts{};
  int consumed = 0;
  // sscanf needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  // %n stores how many characters were read but is not counted in the result, hence 6 for seven
  // targets. `consumed` then marks where the fraction or zone starts.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon,
        &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6)
  {
    return std::nullopt;
  }
  std::string_view rest = text.substr(static_cast<size_t>(consumed));
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      rest.remove_prefix(1);
    }
  }
  long offset = 0;
  if (rest == "Z" || rest.empty()) {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int hours = 0;
    int minutes = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &hours, &minutes) != 2) {
      return std::nullopt;
    }
    // "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds. Local time is ahead of UTC by that much,
    // so it is subtracted at the end: 05:30:00+05:30 becomes 00:00:00 UTC.
    offset = (rest[0] == '+' ? 1 : -1) * (hours * 3600L + minutes * 60L);
  } else {
    return std::nullopt;
  }
  // The month is still 1 to 12 here, so this must come before the adjustment below. timegm would
  // silently carry a month of 13 into the next year instead of failing. Second 60 is let through
  // for leap seconds.
  if (parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
    parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60)
  {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return ::timegm(&parts) - offset;
}

}  // namespace brenquil::dds::keystore
