// What a secured participant is checked against before it is made.
#pragma once

#include <cstdint>
#include <string>

#include "transport/transport.hpp"

namespace brenquil::dds
{

// The checks `security check` makes on the enclave's files (key and certificate, signatures,
// unsigned edits, governance and grant for `domain`, validity in UTC, the key's mode, a server's
// or client's topics of `service`), made before a participant is created with them: a middleware
// may otherwise start a participant no peer can reach (Cyclone DDS with a key of another
// certificate) or judge validity by local time (Fast DDS). Code::security with the first failed
// check.
Error preflight_enclave(const SecurityFiles & files, uint32_t domain, const std::string & service);

}  // namespace brenquil::dds
