// Whatever throws below the DDS tool's command line, std::bad_alloc from any allocation of its
// own, of yaml-cpp or of the DDS library included, ends as one line and exit code 1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "failing_new.hpp"
#include "tool.hpp"

namespace brenquil::tools_testing
{
namespace
{

namespace failing_new = brenquil::testing::failing_new;
using namespace brenquil::dds_tool;

// Only paths that end before a participant exists: an unknown middleware is refused first.
TEST(ToolExceptionBoundary, EveryFailedAllocationIsOneLineAndExitCodeOne)
{
  if (!failing_new::in_effect()) {
    GTEST_SKIP() << "operator new is not this program's own here (valgrind replaces it)";
  }
  setenv("CYCLONEDDS_URI", "file://" BRENQUIL_DDS_CONFIG_DIR "/cyclonedds.xml", 1);
  setenv("FASTRTPS_DEFAULT_PROFILES_FILE", BRENQUIL_DDS_CONFIG_DIR "/fastdds.xml", 1);
  setenv("ROS_DOMAIN_ID", "69", 1);
  setenv("RMW_IMPLEMENTATION", "rmw_none_of_them", 1);
  const std::vector<std::vector<std::string_view>> commands = {
    {"call", "/s", "{slave_ids: [1, 2, 3], command: [7]}"},
    {"call", "{slave_ids: [1, 2, 3], command: 7}", "--timeout", "1"},
    {"serve", "/s", "--fail-ids", "3,5"},
  };
  for (const auto & args : commands) {
    std::ostringstream unfailed_out;
    std::ostringstream unfailed_err;
    const int unfailed = run_tool(args, unfailed_out, unfailed_err);
    size_t thrown = 0;
    for (long n = 1;; ++n) {
      SCOPED_TRACE(std::string(args.front()) + " " + std::string(args.back()) + ", allocation " +
        std::to_string(n) + " fails");
      failing_new::FixedStream out;
      failing_new::FixedStream err;
      failing_new::fail_nth(n);
      const int code = run_tool(args, out, err);
      if (!failing_new::disarm()) {
        EXPECT_EQ(code, unfailed);
        EXPECT_EQ(err.text(), unfailed_err.str());
        break;
      }
      ++thrown;
      if (code == unfailed && err.text() == unfailed_err.str()) {
        continue;
      }
      EXPECT_EQ(code, kExitFailed);
      EXPECT_EQ(err.text().rfind(kProgram, 0), 0u) << err.text();
      EXPECT_EQ(err.text().find('\n'), err.text().size() - 1) << err.text();
    }
    EXPECT_GT(thrown, 0u);
  }
  unsetenv("RMW_IMPLEMENTATION");
}

}  // namespace
}  // namespace brenquil::tools_testing
