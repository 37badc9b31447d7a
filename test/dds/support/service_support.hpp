// What the tests of the service's C API share, plain and secured: a return code as a failure shows
// it, and whether the programs a test starts run under an emulator.
#pragma once

#include <string>

#include "brenquil_interfaces/dds/service.h"

namespace brenquil::test::service
{

// The code's number and the thread's last error line, which says why.
inline std::string describe(brenquil_interfaces__dds__ret_t ret)
{
  return std::to_string(static_cast<int>(ret)) + " (" +
    brenquil_interfaces__dds__get_error_string() + ")";
}

// `launcher` is the test's BRENQUIL_DDS_PEER_LAUNCHER: empty on the host, the emulator of a cross
// build otherwise, under which every call and handshake costs many times more.
inline bool emulated(const char * launcher)
{
  return launcher != nullptr && launcher[0] != '\0';
}

}  // namespace brenquil::test::service
