// The service as its descriptors describe it.
#pragma once

#include <string>

#include "type_support.hpp"

namespace brenquil::inspector
{

// The .srv text: one "type name" line a member, request and response split by "---".
std::string srv_definition(const ServiceMembers & service);

// The descriptor tables: per message its size_of_, per member its type number, array flags,
// offset and the accessor slots present.
std::string descriptor_tables(const ServiceMembers & service);

}  // namespace brenquil::inspector
