// Whatever throws below the inspector's command line, std::bad_alloc from any allocation of its
// own or of yaml-cpp included, ends as one line and exit code 1, never in std::terminate.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "failing_new.hpp"
#include "inspector/cli.hpp"

namespace brenquil::inspector::testing
{
namespace
{

namespace failing_new = brenquil::testing::failing_new;

TEST(InspectorExceptionBoundary, EveryFailedAllocationIsOneLineAndExitCodeOne)
{
  if (!failing_new::in_effect()) {
    GTEST_SKIP() << "operator new is not this program's own here (valgrind replaces it)";
  }
  const std::vector<std::vector<std::string_view>> commands = {
    {"--library", BRENQUIL_INTROSPECTION_LIBRARY, "request", "{slave_ids: [1, 2, 3], command: 7}"},
    {"--library", BRENQUIL_INTROSPECTION_LIBRARY, "response", "{success: [true], message: [x]}"},
    {"--library", BRENQUIL_INTROSPECTION_LIBRARY, "response", "--decode",
      "00010000 02000000 0100 0000 03000000 6f6b00"},
  };
  for (const auto & args : commands) {
    std::istringstream unfailed_in;
    std::ostringstream unfailed_out;
    std::ostringstream unfailed_err;
    const int unfailed = run_inspector(args, unfailed_in, unfailed_out, unfailed_err);
    size_t thrown = 0;
    for (long n = 1;; ++n) {
      SCOPED_TRACE(std::string(args[2]) + " " + std::string(args[3]) + ", allocation " +
        std::to_string(n) + " fails");
      std::istringstream in;
      failing_new::FixedStream out;
      failing_new::FixedStream err;
      failing_new::fail_nth(n);
      const int code = run_inspector(args, in, out, err);
      if (!failing_new::disarm()) {
        EXPECT_EQ(code, unfailed);
        EXPECT_EQ(err.text(), unfailed_err.str());
        break;
      }
      ++thrown;
      // Libraries below may recover from a failed allocation themselves; then the run is the same.
      if (code == unfailed && err.text() == unfailed_err.str()) {
        continue;
      }
      EXPECT_EQ(code, kExitRoundTripFailed);
      EXPECT_EQ(err.text(), "brenquil_interfaces_inspect: out of memory\n");
    }
    EXPECT_GT(thrown, 10u);
  }
}

}  // namespace
}  // namespace brenquil::inspector::testing
