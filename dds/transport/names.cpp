#include "transport/transport.hpp"

#include <cstring>

namespace brenquil::dds
{

namespace
{

// ROS 2 names a service "/slave_control"; DDS topic names carry no leading slash.
std::string_view without_leading_slash(std::string_view name)
{
  return !name.empty() && name.front() == '/' ? name.substr(1) : name;
}

}  // namespace

std::string request_topic(std::string_view service_name)
{
  std::string topic = "rq/";
  topic += without_leading_slash(service_name);
  topic += "Request";
  return topic;
}

std::string reply_topic(std::string_view service_name)
{
  std::string topic = "rr/";
  topic += without_leading_slash(service_name);
  topic += "Reply";
  return topic;
}

std::string dds_type_name(const MessageMembers & type)
{
  // The namespace is "brenquil_interfaces__srv": each "__" becomes "::".
  std::string name;
  const std::string_view space = type.message_namespace_ ? type.message_namespace_ : "";
  for (size_t at = 0; at < space.size(); ) {
    if (space.compare(at, 2, "__") == 0) {
      name += "::";
      at += 2;
    } else {
      name += space[at++];
    }
  }
  if (!name.empty()) {
    name += "::";
  }
  name += "dds_::";
  name += type.message_name_ ? type.message_name_ : "";
  name += '_';
  return name;
}

}  // namespace brenquil::dds
