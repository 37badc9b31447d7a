#include "brenquil_interfaces/dds/service.h"

#include <string>

#include "service/error.hpp"

namespace brenquil::dds
{

namespace
{

thread_local std::string last_error;

}  // namespace

brenquil_interfaces__dds__ret_t to_ret(Code code)
{
  switch (code) {
    case Code::ok: return BRENQUIL_INTERFACES_DDS_RET_OK;
    case Code::error: return BRENQUIL_INTERFACES_DDS_RET_ERROR;
    case Code::invalid_argument: return BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT;
    case Code::bad_alloc: return BRENQUIL_INTERFACES_DDS_RET_BAD_ALLOC;
    case Code::timeout: return BRENQUIL_INTERFACES_DDS_RET_TIMEOUT;
    case Code::no_server: return BRENQUIL_INTERFACES_DDS_RET_NO_SERVER;
    case Code::server_gone: return BRENQUIL_INTERFACES_DDS_RET_SERVER_GONE;
    case Code::bad_reply: return BRENQUIL_INTERFACES_DDS_RET_BAD_REPLY;
    case Code::unsupported_middleware: return BRENQUIL_INTERFACES_DDS_RET_UNSUPPORTED_MIDDLEWARE;
    case Code::security: return BRENQUIL_INTERFACES_DDS_RET_SECURITY;
  }
  return BRENQUIL_INTERFACES_DDS_RET_ERROR;
}

brenquil_interfaces__dds__ret_t fail(Code code, std::string message)
{
  last_error = std::move(message);
  return to_ret(code);
}

brenquil_interfaces__dds__ret_t report(const Error & error)
{
  return error ? fail(error.code, error.message) : BRENQUIL_INTERFACES_DDS_RET_OK;
}

}  // namespace brenquil::dds

extern "C" const char * brenquil_interfaces__dds__get_error_string(void)
{
  return brenquil::dds::last_error.c_str();
}

extern "C" brenquil_interfaces__dds__options_t brenquil_interfaces__dds__get_default_options(void)
{
  return {BRENQUIL_INTERFACES_DDS_DOMAIN_FROM_ENVIRONMENT, nullptr, nullptr, nullptr};
}
