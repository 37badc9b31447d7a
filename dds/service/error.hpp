// The C API's failure reporting: a return code and the calling thread's error line.
#pragma once

#include <string>

#include "brenquil_interfaces/dds/service.h"
#include "transport/transport.hpp"

namespace brenquil::dds
{

// The C API's code for `code`.
brenquil_interfaces__dds__ret_t to_ret(Code code);

// Records `message` as the calling thread's error line and returns the code for `code`.
brenquil_interfaces__dds__ret_t fail(Code code, std::string message);

// fail() for a carried error; OK (and the error line left alone) when there is none.
brenquil_interfaces__dds__ret_t report(const Error & error);

}  // namespace brenquil::dds
