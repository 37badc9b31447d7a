// The type hash ROS 2 (from Iron on) announces for every endpoint: "RIHS01_" and the lowercase
// hexadecimal SHA-256 of the type description in ROS 2's canonical JSON form. Computed here from
// the introspection descriptors, so it holds for any message the generic layer carries.
#pragma once

#include <string>

#include "transport/transport.hpp"

namespace brenquil::dds::graph
{

// The canonical JSON form the hash is taken over: the type, then every type it refers to
// (recursively), sorted by name. Empty when a descriptor is unusable (a nested member without
// introspection data).
std::string type_description_json(const MessageMembers & type);

// "RIHS01_<64 hex digits>" of `type`, or empty when its description cannot be formed. Computed
// once per descriptor and remembered for the life of the process.
std::string type_hash(const MessageMembers & type);

// "brenquil_interfaces__srv" and "SlaveControl_Request" ->
// "brenquil_interfaces/srv/SlaveControl_Request".
std::string ros_type_name(const MessageMembers & type);

}  // namespace brenquil::dds::graph
