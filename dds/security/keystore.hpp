// The keystore and its enclaves, made, checked and listed, behind the C API of
// brenquil_interfaces/dds/security.h (whose entry points are the service part's, with the rest
// of the C API). Options are given, never null: the entry points put in the defaults.
#pragma once

#include <cstdint>

#include "brenquil_interfaces/dds/security.h"
#include "transport/transport.hpp"

namespace brenquil::dds
{

Error create_keystore(const char * keystore_path, int32_t domain_id);

Error create_enclave(const char * keystore_path, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t & options);

Error create_permission(const char * keystore_path, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t & options);

// Code::security naming the first failed check; every check is told to `callback` as it is made.
Error check_enclave(const char * keystore_path, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t & options,
  brenquil_interfaces__dds__security_check_callback_t callback, void * context);

Error list_enclaves(const char * keystore_path,
  brenquil_interfaces__dds__security_enclave_callback_t callback, void * context);

}  // namespace brenquil::dds
