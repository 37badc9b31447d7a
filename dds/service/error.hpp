// The C API's failure reporting: a return code and the calling thread's error line, and the
// boundary every exported function runs its body inside.
#pragma once

#include <exception>
#include <initializer_list>
#include <new>
#include <string_view>

#include "brenquil_interfaces/dds/service.h"
#include "transport/transport.hpp"

namespace brenquil::dds
{

// The C API's code for `code`.
brenquil_interfaces__dds__ret_t to_ret(Code code);

// Records the concatenated `parts` as the calling thread's error line and returns the code for
// `code`. The line is kept in storage of the thread's own, of fixed size (a longer line is cut),
// so that reporting never allocates: it must work when memory has run out.
brenquil_interfaces__dds__ret_t fail(Code code,
  std::initializer_list<std::string_view> parts) noexcept;
inline brenquil_interfaces__dds__ret_t fail(Code code, std::string_view message) noexcept
{
  return fail(code, {message});
}

// fail() for a carried error; OK (and the error line left alone) when there is none.
brenquil_interfaces__dds__ret_t report(const Error & error) noexcept;

// Runs `body` (returning a ret_t) so that no exception leaves through the C API: std::bad_alloc
// becomes BAD_ALLOC, anything else ERROR, each with a line naming `function`.
template<typename Body>
brenquil_interfaces__dds__ret_t guarded(std::string_view function, Body && body) noexcept
{
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return fail(Code::bad_alloc, {function, ": out of memory"});
  } catch (const std::exception & thrown) {
    return fail(Code::error, {function, ": unexpected failure: ", thrown.what()});
  } catch (...) {
    return fail(Code::error, {function, ": unexpected failure"});
  }
}

}  // namespace brenquil::dds
