// A message from YAML in the form `ros2 service call` and `ros2 topic pub` take: a mapping from
// member names to values, "{slave_ids: [1, 2, 3], command: 7}". Works from the descriptor alone,
// so it serves any message of primitives, strings and sequences of primitives.
#pragma once

#include <string_view>

#include "status.hpp"
#include "type_support.hpp"

namespace brenquil::inspector
{

// Sets the members named in `text` on `message`, an initialised record of `type`; members not
// named keep what they hold (a fresh record's defaults). Refused, with a reason naming the
// member and the value: text that is not YAML or not a mapping, a key that is not a member or
// comes twice, a value of the wrong shape (a list for a scalar, a scalar for a sequence, null,
// quoted text for a number or boolean), a number out of the member's range, a boolean other than
// true or false, a sequence or string over its bound. After a refusal the record may hold part of
// the input and is still safe to finalise.
Status assign_from_yaml(const MessageMembers & type, void * message, std::string_view text);

}  // namespace brenquil::inspector
