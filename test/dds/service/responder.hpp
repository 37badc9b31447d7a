// The answers of the test server, computed the same way by the server and by the tests that check
// them: each reply depends on the whole request, so a reply handed to the wrong caller shows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "brenquil_interfaces/srv/slave_control.h"

namespace brenquil::testing
{

// Commands the test server treats specially.
inline constexpr uint8_t kLongMessageCommand = 200;  // a 100000-character message
inline constexpr uint8_t kRefusedCommand = 201;      // the handler fails: no reply
inline constexpr uint8_t kSlowCommand = 202;         // answered after a delay
inline constexpr uint8_t kBusyCommand = 203;         // answered after a millisecond of work

inline constexpr size_t kLongMessageLength = 100000;

// "cmd=7 n=3 ids=010203": the command, the number of ids and the first sixteen in hex.
inline std::string expected_message(const brenquil_interfaces__srv__SlaveControl_Request & request)
{
  std::string text = "cmd=" + std::to_string(request.command) +
    " n=" + std::to_string(request.slave_ids.size) + " ids=";
  for (size_t i = 0; i < request.slave_ids.size && i < 16; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", request.slave_ids.data[i]);
    text += hex;
  }
  if (request.command == kLongMessageCommand) {
    text.resize(kLongMessageLength, '.');
  }
  return text;
}

// success[i] is whether slave_ids[i] is even.
inline bool expected_success(uint8_t slave_id)
{
  return slave_id % 2 == 0;
}

// Empty when `response` is what the test server answers to `request`, else what differs.
inline std::string mismatch(const brenquil_interfaces__srv__SlaveControl_Request & request,
  const brenquil_interfaces__srv__SlaveControl_Response & response)
{
  if (response.success.size != request.slave_ids.size) {
    return "success has " + std::to_string(response.success.size) + " elements, not " +
      std::to_string(request.slave_ids.size);
  }
  for (size_t i = 0; i < request.slave_ids.size; ++i) {
    if (response.success.data[i] != expected_success(request.slave_ids.data[i])) {
      return "success[" + std::to_string(i) + "] differs";
    }
  }
  const std::string expected = expected_message(request);
  const std::string got(response.message.data, response.message.size);
  if (got != expected) {
    return "message is '" + got.substr(0, 80) + "', not '" + expected.substr(0, 80) + "'";
  }
  return "";
}

}  // namespace brenquil::testing
