#include "brenquil_interfaces/dds/service.h"

#include <cstring>
#include <string>

namespace
{

thread_local std::string last_error;

}  // namespace

extern "C" const char * brenquil_interfaces__dds__get_error_string(void)
{
  return last_error.c_str();
}

extern "C" brenquil_interfaces__dds__options_t brenquil_interfaces__dds__get_default_options(void)
{
  return {BRENQUIL_INTERFACES_DDS_DOMAIN_FROM_ENVIRONMENT, nullptr, nullptr, nullptr};
}
