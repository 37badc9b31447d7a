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
    SCOPED_TRACE(std::string(args[2]) + " " + std::string(args[3]));
    const size_t thrown = failing_new::sweep(
      [&args](std::ostream & out, std::ostream & err) {
        std::istringstream in;
        return run_inspector(args, in, out, err);
      },
      [](int code, const std::string & err) {
        EXPECT_EQ(code, kExitRoundTripFailed);
        EXPECT_EQ(err, "brenquil_interfaces_inspect: out of memory\n");
      });
    EXPECT_GT(thrown, 10u);
  }
}

}  // namespace
}  // namespace brenquil::inspector::testing
