// A replacement of the global operator new that throws std::bad_alloc on the n-th allocation
// after it is armed, for the exception boundaries of the command-line programs. Include it in
// exactly one source file of a test program: the replacement serves the whole process, the
// libraries it loads included. It allocates through the operator new it replaces (the C++
// runtime's, or a sanitizer's), so that the operator delete of that same runtime, left in place,
// releases every block as the kind it is. Valgrind replaces operator new in every object, this
// one too: in_effect() says whether the replacement is the one that runs.
#pragma once

#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace brenquil::testing::failing_new
{

inline std::atomic<long> countdown{-1};
inline std::atomic<bool> delivered{false};
// When set, only the allocations of the thread that armed the failure are counted: a library's
// own threads (a middleware's) go on unharmed, and the failure lands where a caller made it.
inline std::atomic<bool> one_thread{false};
inline thread_local bool armed_here = false;
// Allocations made while a library whose file name contains one of `spared_libraries` (a
// null-ended list) is on the stack are not counted: for a dependency that is not safe to unwind
// through (it aborts, leaks or stops working), whether the allocation is its own or that of a
// callback it makes. A sweep of its caller would only rediscover its faults.
inline const char * const * spared_libraries = nullptr;

inline bool called_from_spared()
{
  if (spared_libraries == nullptr) {
    return false;
  }
  void * frames[128];
  const int depth = backtrace(frames, 128);
  for (int at = 1; at < depth; ++at) {
    Dl_info info{};
    if (dladdr(frames[at], &info) == 0 || info.dli_fname == nullptr) {
      continue;
    }
    for (const char * const * name = spared_libraries; *name != nullptr; ++name) {
      if (std::strstr(info.dli_fname, *name) != nullptr) {
        return true;
      }
    }
  }
  return false;
}

// The n-th allocation from now (1 is the next one) throws; the ones after it succeed again.
inline void fail_nth(long n)
{
  one_thread = false;
  delivered = false;
  countdown = n;
}

// As fail_nth(), counting only the calling thread's allocations.
inline void fail_nth_on_this_thread(long n)
{
  countdown = -1;
  armed_here = true;
  one_thread = true;
  delivered = false;
  countdown = n;
}

// Disarms, and says whether the armed failure was thrown.
inline bool disarm()
{
  countdown = -1;
  one_thread = false;
  armed_here = false;
  return delivered.load();
}

inline bool in_effect()
{
  fail_nth(1);
  try {
    ::operator delete(::operator new(8));
  } catch (const std::bad_alloc &) {
  }
  return disarm();
}

// An output stream into storage of its own, so that a failing allocation is never the test's
// stream growing: what the program wrote is all there.
class FixedStream : public std::ostream
{
public:
  FixedStream()
  : std::ostream(&buffer_)
  {
  }
  std::string text() const { return buffer_.text(); }

private:
  class Buffer : public std::streambuf
  {
  public:
    Buffer() { setp(data_, data_ + sizeof(data_)); }
    std::string text() const { return std::string(pbase(), pptr()); }

  private:
    char data_[16384];
  };
  Buffer buffer_;
};

// Runs `run(out, err)`, one command of a program that writes to the two streams and returns its
// exit code, once unfailed, then again with each of its allocations failing in turn until a run
// has none fail. A run whose allocation failed ends as the unfailed one did (a library below
// recovered by itself) or as `check_failed(code, err_text)` requires; the run with no failure
// ends exactly as the unfailed one. Returns how many runs had an allocation fail.
template<typename Run, typename CheckFailed>
size_t sweep(Run run, CheckFailed check_failed)
{
  std::ostringstream unfailed_out;
  std::ostringstream unfailed_err;
  const int unfailed = run(unfailed_out, unfailed_err);
  size_t thrown = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    FixedStream out;
    FixedStream err;
    fail_nth(n);
    const int code = run(out, err);
    if (!disarm()) {
      EXPECT_EQ(code, unfailed);
      EXPECT_EQ(err.text(), unfailed_err.str());
      return thrown;
    }
    ++thrown;
    if (code == unfailed && err.text() == unfailed_err.str()) {
      continue;
    }
    check_failed(code, err.text());
  }
}

}  // namespace brenquil::testing::failing_new

void * operator new(std::size_t size)
{
  using namespace brenquil::testing::failing_new;
  using New = void * (*)(std::size_t);
  static const New next = reinterpret_cast<New>(dlsym(RTLD_NEXT, "_Znwm"));
  if (one_thread.load() && (!armed_here || called_from_spared()) && next != nullptr) {
    return next(size);
  }
  long left = countdown.load();
  while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
  }
  if (next == nullptr) {
    std::abort();
  }
  if (left == 1) {
    delivered = true;
    throw std::bad_alloc();
  }
  return next(size);
}
