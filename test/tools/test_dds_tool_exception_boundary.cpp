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
    SCOPED_TRACE(std::string(args.front()) + " " + std::string(args.back()));
    const size_t thrown = failing_new::sweep(
      [&args](std::ostream & out, std::ostream & err) { return run_tool(args, out, err); },
      [](int code, const std::string & err) {
        EXPECT_EQ(code, kExitFailed);
        EXPECT_EQ(err.rfind(kProgram, 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
      });
    EXPECT_GT(thrown, 0u);
  }
  unsetenv("RMW_IMPLEMENTATION");
}

}  // namespace
}  // namespace brenquil::tools_testing
