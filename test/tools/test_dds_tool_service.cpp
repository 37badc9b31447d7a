// brenquil_interfaces_dds between two processes, over each middleware: serve in one child, call
// from another, as a user would test a client against the tool's server.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "tool_fixture.hpp"

namespace brenquil::tools_testing
{
namespace
{

using namespace std::chrono_literals;
using namespace brenquil::dds_tool;

// Generous: discovery under qemu takes seconds.
constexpr auto kStartup = 60s;
const std::string kCallTimeout = "30";

struct Middleware
{
  const char * name;
  std::string rmw;
  int domain;  // the first of the domains its tests use, one each
};

void PrintTo(const Middleware & value, std::ostream * out) {*out << value.name;}

class ToolService : public ::testing::TestWithParam<Middleware>
{
protected:
  // Each test its own domain, and a service name of this run only.
  ChildOptions environment(int test) const
  {
    return dds_environment(GetParam().domain + test, GetParam().rmw);
  }

  // A server started and seen ready ("# serving ...").
  std::unique_ptr<Child> serve(const std::vector<std::string> & args, int test)
  {
    auto server = std::make_unique<Child>(BRENQUIL_TOOL_LAUNCHER, BRENQUIL_DDS_TOOL, args,
        environment(test));
    EXPECT_TRUE(server->wait_for_output("# serving ", kStartup)) << server->out();
    return server;
  }

  // Ends the server with `signal` and requires a clean end: exit 0.
  static ChildOutcome stop(Child & server, int signal)
  {
    server.send_signal(signal);
    bool late = false;
    ChildOutcome outcome = server.finish(30s, &late);
    EXPECT_FALSE(late) << "serve did not end within 30 s of signal " << signal;
    EXPECT_EQ(outcome.code, kExitOk) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    return outcome;
  }
};

TEST_P(ToolService, CallPrintsTheDefaultReply)
{
  const std::string service = unique_service("default");
  auto server = serve({"serve", service}, 0);
  const ChildOutcome call = run_tool(
    {"call", service, "{slave_ids: [1, 2, 3], command: 7}", "--timeout", kCallTimeout},
    environment(0));
  EXPECT_EQ(call.code, kExitOk) << call.err;
  EXPECT_EQ(call.out, "success: [true, true, true]\nmessage: ok\n");
  EXPECT_EQ(call.err, "");
  const ChildOutcome served = stop(*server, SIGINT);
  EXPECT_NE(served.out.find(
      "---\nrequest:\n  slave_ids: [1, 2, 3]\n  command: 7\n"
      "reply:\n  success: [true, true, true]\n  message: ok\n"), std::string::npos) << served.out;
}

TEST_P(ToolService, FailIdsAreAnsweredFalse)
{
  const std::string service = unique_service("fail_ids");
  auto server = serve({"serve", service, "--fail-ids", "3,5"}, 1);
  const ChildOutcome call = run_tool(
    {"call", service, "{slave_ids: [3, 4, 5]}", "--timeout", kCallTimeout}, environment(1));
  EXPECT_EQ(call.code, kExitOk) << call.err;
  EXPECT_EQ(call.out, "success: [false, true, false]\nmessage: \"failed: 3, 5\"\n");
  stop(*server, SIGTERM);
}

TEST_P(ToolService, NoServerIsItsExitCodeWithinTheTimeout)
{
  const auto start = std::chrono::steady_clock::now();
  const ChildOutcome call = run_tool(
    {"call", unique_service("nobody"), "{}", "--timeout", "1"}, environment(2));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(call.code, kExitNoServer) << call.err;
  EXPECT_EQ(call.err, kToolPrefix + "no server for " + unique_service("nobody") + " within 1 s\n");
  EXPECT_GE(took, 1s);
  // The second is the wait; the rest is starting and leaving the middleware (slow under qemu).
  EXPECT_LT(took, 30s);
}

TEST_P(ToolService, EitherSignalEndsAnIdleServerCleanly)
{
  for (const int signal : {SIGINT, SIGTERM}) {
    auto server = serve({"serve", unique_service("idle")}, 3);
    const ChildOutcome served = stop(*server, signal);
    EXPECT_EQ(served.out, "# serving " + unique_service("idle") + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
  Middlewares, ToolService, ::testing::Values(
    Middleware{"cyclonedds", "rmw_cyclonedds_cpp", 70},
    Middleware{"fastdds", "rmw_fastrtps_cpp", 80}),
  [](const auto & info) {return std::string(info.param.name);});

}  // namespace
}  // namespace brenquil::tools_testing
