// The C API of brenquil_interfaces/dds/security.h: the security part's operations inside the
// exception boundary of every exported function.
#include "brenquil_interfaces/dds/security.h"

#include "security/keystore.hpp"
#include "service/error.hpp"

using namespace brenquil::dds;

extern "C" brenquil_interfaces__dds__enclave_options_t
brenquil_interfaces__dds__security_get_default_enclave_options(void)
{
  // The braces zero every field not set below, so a field added to the struct starts as zero or
  // null here.
  brenquil_interfaces__dds__enclave_options_t options{};
  options.role = BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER;
  options.domain_id = BRENQUIL_INTERFACES_DDS_DOMAIN_FROM_ENVIRONMENT;
  return options;
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__security_create_keystore(
  const char * keystore_path, int32_t domain_id)
{
  // Failures arrive in two ways: a returned Error keeps its own code and message, while an
  // exception becomes a line that starts with the function name given here.
  return guarded("security_create_keystore",
    [&] { return report(create_keystore(keystore_path, domain_id)); });
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__security_create_enclave(
  const char * keystore_path, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t * options)
{
  // Null options mean the server role. The defaults are a temporary that lives until the whole
  // return expression is done, so it outlasts the call that uses it.
  return guarded("security_create_enclave", [&] {
    return report(create_enclave(keystore_path, enclave,
      options ? *options : brenquil_interfaces__dds__security_get_default_enclave_options()));
  });
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__security_create_permission(
  const char * keystore_path, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t * options)
{
  // Null options are replaced as in security_create_enclave, so both calls act for the same role
  // and domain when given none.
  return guarded("security_create_permission", [&] {
    return report(create_permission(keystore_path, enclave,
      options ? *options : brenquil_interfaces__dds__security_get_default_enclave_options()));
  });
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__security_check_enclave(
  const char * keystore_path, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t * options,
  brenquil_interfaces__dds__security_check_callback_t callback, void * context)
{
  return guarded("security_check_enclave", [&] {
    // Without options the check is of whatever role the grant has.
    brenquil_interfaces__dds__enclave_options_t given =
      brenquil_interfaces__dds__security_get_default_enclave_options();
    // Passing null is therefore not the same as passing the default options: those carry the
    // server role, and the check is then made for that role.
    given.role = BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_UNSPECIFIED;
    return report(
      check_enclave(keystore_path, enclave, options ? *options : given, callback, context));
  });
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__security_list_enclaves(
  const char * keystore_path, brenquil_interfaces__dds__security_enclave_callback_t callback,
  void * context)
{
  // What is found can reach the caller only through `callback`, which gets `context` to tell it
  // where to put things. The return value says only whether the listing succeeded.
  return guarded("security_list_enclaves",
    [&] { return report(list_enclaves(keystore_path, callback, context)); });
}
