// Security settings as a ROS 2 node reads them: the ROS_SECURITY_* variables and the enclave.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transport/transport.hpp"

namespace brenquil::dds
{

// The six files of an enclave directory, in the order of SecurityFiles.
inline constexpr const char * enclave_file_names[] = {
  "identity_ca.cert.pem",
  "cert.pem",
  "key.pem",
  "permissions_ca.cert.pem",
  "governance.p7s",
  "permissions.p7s",
};

// Empty when `name` is an enclave name as ROS 2 accepts it ("/" or "/a/b": absolute,
// '/'-separated tokens of letters, digits and '_', none empty, no trailing '/'); otherwise why not.
std::string enclave_name_problem(std::string_view name);

// `path` made absolute against the working directory, "." and repeated '/' removed. ".." is
// kept: which directory it names depends on links.
std::string absolute_path(std::string_view path);

// The enclave's directory: "<keystore>/enclaves" followed by the name ("/" is "enclaves" itself).
std::string enclave_directory(std::string_view keystore, std::string_view enclave);

// Reads ROS_SECURITY_ENABLE, _KEYSTORE, _ENCLAVE_OVERRIDE and _STRATEGY. `files` is empty when
// security is off, or when it is Permissive and the enclave is unusable (then one warning line
// goes to stderr). Enforce with an unusable enclave is Code::security naming what is missing; a
// malformed enclave name is Code::invalid_argument whatever the strategy. `enclave_option` null
// means "/".
Error resolve_security(const char * enclave_option, std::optional<SecurityFiles> & files);

}  // namespace brenquil::dds
