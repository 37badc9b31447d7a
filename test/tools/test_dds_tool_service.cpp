// brenquil_interfaces_dds between two processes, over each middleware: serve in one child, call
// from another, as a user would test a client against the tool's server.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "command_line.hpp"
#include "tool_fixture.hpp"

namespace brenquil::tools_testing
{
namespace
{

// A slow discovery (the emulator, a loaded machine) may have a call print its waiting line once
// or more before the server is found; what follows it is what the tests compare.
std::string without_waiting_lines(std::string err)
{
  static const std::string kWaiting = "waiting for service to become available...\n";
  for (size_t at; (at = err.find(kWaiting)) != std::string::npos;) {
    err.erase(at, kWaiting.size());
  }
  return err;
}

using namespace std::chrono_literals;
using namespace brenquil::dds_tool;

// Generous: discovery under qemu takes seconds.
constexpr auto kStartup = 60s;
const std::string kCallTimeout = "30";

struct Middleware
{
  const char * name;
  std::string rmw;
  int domain;               // the first of the domains its tests use, one each
  int stuck_output_domain;  // the domain of the test of outputs that take nothing
};

void PrintTo(const Middleware & value, std::ostream * out)
{
  *out << value.name;
}

class ToolService : public ::testing::TestWithParam<Middleware>
{
protected:
  // Each test its own domain, and a service name of this run only.
  ChildOptions environment(int test) const
  {
    return dds_environment(GetParam().domain + test, GetParam().rmw);
  }

  // A server started and seen ready ("# serving ...").
  std::unique_ptr<ChildProcess> serve(const std::vector<std::string> & args, int test)
  {
    auto server = std::make_unique<ChildProcess>(BRENQUIL_TOOL_LAUNCHER, BRENQUIL_DDS_TOOL, args,
      environment(test));
    EXPECT_TRUE(server->wait_for_output("# serving ", kStartup)) << server->out();
    return server;
  }

  // Ends the server with `signal` and requires a clean end: exit 0.
  static ChildOutcome stop(ChildProcess & server, int signal)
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

// Both kinds of server, one after the other: spun, and answering on the middleware's thread.
TEST_P(ToolService, CallPrintsTheDefaultReply)
{
  for (const bool listener : {false, true}) {
    SCOPED_TRACE(listener ? "serve --listener" : "serve");
    const std::string service = unique_service(listener ? "listener" : "default");
    std::vector<std::string> args = {"serve", service};
    if (listener) {
      args.push_back("--listener");
    }
    auto server = serve(args, 0);
    // A ros2 service call line with the program swapped in.
    const ChildOutcome call =
      run_tool({"call", service, "brenquil_interfaces/srv/SlaveControl",
                 "{slave_ids: [1, 2, 3], command: 7}", "--timeout", kCallTimeout},
        environment(0));
    EXPECT_EQ(call.code, kExitOk) << call.err;
    EXPECT_EQ(call.out,
      "requester: making request: {slave_ids: [1, 2, 3], command: 7}\n\n"
      "response:\nsuccess: [true, true, true]\nmessage: ok\n\n");
    EXPECT_EQ(without_waiting_lines(call.err), "");
    const ChildOutcome served = stop(*server, SIGINT);
    EXPECT_NE(served.out.find("---\nrequest:\n  slave_ids: [1, 2, 3]\n  command: 7\n"
                              "reply:\n  success: [true, true, true]\n  message: ok\n"),
      std::string::npos)
      << served.out;
  }
}

TEST_P(ToolService, FailIdsAreAnsweredFalse)
{
  const std::string service = unique_service("fail_ids");
  auto server = serve({"serve", service, "--fail-ids", "3,5"}, 1);
  const ChildOutcome call =
    run_tool({"call", service, "{slave_ids: [3, 4, 5]}", "--yaml-only", "--timeout", kCallTimeout},
      environment(1));
  EXPECT_EQ(call.code, kExitOk) << call.err;
  EXPECT_EQ(call.out, "success: [false, true, false]\nmessage: \"failed: 3, 5\"\n");
  stop(*server, SIGTERM);
}

TEST_P(ToolService, NoServerIsItsExitCodeWithinTheTimeout)
{
  const auto start = std::chrono::steady_clock::now();
  const ChildOutcome call =
    run_tool({"call", unique_service("nobody"), "{}", "--timeout", "1.5"}, environment(2));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(call.code, kExitNoServer) << call.err;
  // As ros2 waits: a line for each second without a server; then where it looked.
  EXPECT_EQ(call.err,
    "waiting for service to become available...\n" + kToolPrefix + "no server for " +
      unique_service("nobody") + " on domain " + std::to_string(GetParam().domain + 2) + " over " +
      GetParam().rmw + " within 1.5 s\n");
  EXPECT_EQ(call.out, "");
  EXPECT_GE(took, 1500ms);
  // The second is the wait; the rest is starting and leaving the middleware (slow under qemu).
  EXPECT_LT(took, 30s);
}

// call -r stopped by SIGINT while it still waits for a server: the count of no calls, not a
// server missing "within" a timeout that never ran out.
TEST_P(ToolService, InterruptedWhileWaitingARepeatedCallEndsWithItsCount)
{
  ChildProcess waiting(BRENQUIL_TOOL_LAUNCHER, BRENQUIL_DDS_TOOL,
    {"call", unique_service("awaited"), "-r", "5", "--timeout", "600"}, environment(2));
  const auto deadline = std::chrono::steady_clock::now() + kStartup;
  while (waiting.err().find("waiting for service") == std::string::npos &&
    std::chrono::steady_clock::now() < deadline)
  {
    std::this_thread::sleep_for(20ms);
  }
  waiting.send_signal(SIGINT);
  bool late = false;
  const ChildOutcome interrupted = waiting.finish(30s, &late);
  EXPECT_FALSE(late);
  EXPECT_EQ(interrupted.code, kExitOk) << interrupted.err;
  EXPECT_EQ(interrupted.out, "");
  const std::string end = kToolPrefix + "0 calls sent, 0 answered\n";
  EXPECT_TRUE(interrupted.err.ends_with(end)) << interrupted.err;
}

TEST_P(ToolService, EitherSignalEndsAnIdleServerCleanly)
{
  for (const int signal : {SIGINT, SIGTERM}) {
    auto server = serve({"serve", unique_service("idle")}, 3);
    const ChildOutcome served = stop(*server, signal);
    EXPECT_EQ(served.out,
      "# serving " + unique_service("idle") + " on domain " +
        std::to_string(GetParam().domain + 3) + " over " + GetParam().rmw + "\n");
  }
}

// Tests 0-3 take the first four domains past the fixture's; the graph tests have the next ones,
// so these two take the 14th and 15th (see the map in test/dds/CMakeLists.txt).
constexpr int kRateTest = 14;
constexpr int kClosedOutputTest = 15;

// --rate with --count from a file, then a request too large for a command line on standard
// input; serve prints the long lists cut.
TEST_P(ToolService, RepeatsAtARateAndReadsRequestsFromFilesAndStandardInput)
{
  const std::string service = unique_service("rate");
  auto server = serve({"serve", service}, kRateTest);
  // Files of this process and middleware: ctest runs both middlewares' tests side by side.
  const std::string files =
    ::testing::TempDir() + "brenquil_" + GetParam().name + "_" + std::to_string(getpid());
  const std::string file = files + "_rate_request.yaml";
  std::ofstream(file) << "slave_ids: [4, 5]\ncommand: 0x07\n";
  const ChildOutcome repeated =
    run_tool({"call", service, "brenquil_interfaces/srv/SlaveControl", "@" + file, "-r", "20",
               "--count", "3", "--yaml-only", "--timeout", kCallTimeout},
      environment(kRateTest));
  EXPECT_EQ(repeated.code, kExitOk) << repeated.err;
  std::string three;
  for (int i = 0; i < 3; ++i) {
    three += "---\nsuccess: [true, true]\nmessage: ok\n";
  }
  EXPECT_EQ(repeated.out, three);
  EXPECT_EQ(without_waiting_lines(repeated.err), kToolPrefix + "3 calls sent, 3 answered\n");

  // Without --count, until SIGINT: every reply printed, and the count of them at the end.
  ChildProcess endless(BRENQUIL_TOOL_LAUNCHER, BRENQUIL_DDS_TOOL,
    {"call", service, "{slave_ids: [1]}", "-r", "50", "--yaml-only", "--timeout", kCallTimeout},
    environment(kRateTest));
  ASSERT_TRUE(endless.wait_for_output("message: ok\n", kStartup)) << endless.out();
  endless.send_signal(SIGINT);
  bool late = false;
  const ChildOutcome interrupted = endless.finish(30s, &late);
  EXPECT_FALSE(late);
  EXPECT_EQ(interrupted.code, kExitOk) << interrupted.err;
  size_t replies = 0;
  for (size_t at = 0;
       (at = interrupted.out.find("---\nsuccess: [true]\nmessage: ok\n", at)) != std::string::npos;
       ++at)
  {
    ++replies;
  }
  EXPECT_GE(replies, 1u);
  EXPECT_EQ(without_waiting_lines(interrupted.err),
    kToolPrefix + std::to_string(replies) + (replies == 1 ? " call" : " calls") + " sent, " +
      std::to_string(replies) + " answered\n");

  constexpr size_t kIds = 200'000;
  const std::string big = files + "_big_request.yaml";
  {
    std::ofstream out(big);
    out << "slave_ids: [";
    for (size_t i = 0; i < kIds; ++i) {
      out << (i == 0 ? "" : ", ") << i % 256;
    }
    out << "]\n";
  }
  ChildOptions options = environment(kRateTest);
  options.input = big;
  const ChildOutcome large =
    run_tool({"call", service, "--stdin", "--yaml-only", "--timeout", kCallTimeout}, options);
  EXPECT_EQ(large.code, kExitOk) << large.err;
  std::string all_true = "success: [true";
  for (size_t i = 1; i < kIds; ++i) {
    all_true += ", true";
  }
  EXPECT_EQ(large.out, all_true + "]\nmessage: ok\n");
  std::remove(file.c_str());
  std::remove(big.c_str());
  const ChildOutcome served = stop(*server, SIGINT);
  // 128 items and the mark of the cut, not 200000.
  std::string cut = "  slave_ids: [0";
  for (size_t i = 1; i < 128; ++i) {
    cut += ", " + std::to_string(i);
  }
  EXPECT_NE(served.out.find(cut + ", '...']\n"), std::string::npos);
  EXPECT_LT(served.out.size(), 10'000u);
}

// serve | head -1: the closed output ends the run cleanly after the reply went out.
TEST_P(ToolService, ServeWithAClosedOutputAnswersAndEndsCleanly)
{
  const std::string service = unique_service("closed");
  std::vector<std::string> words = brenquil::testing::launcher_words(BRENQUIL_TOOL_LAUNCHER);
  std::string tool;
  for (const std::string & word : words) {
    tool += "'" + word + "' ";
  }
  tool += "'" BRENQUIL_DDS_TOOL "'";
  ChildProcess server("", "/bin/bash",
    {"-o", "pipefail", "-c", tool + " serve " + service + " | head -n 1"},
    environment(kClosedOutputTest));
  ASSERT_TRUE(server.wait_for_output("# serving ", kStartup)) << server.out();
  const ChildOutcome call =
    run_tool({"call", service, "{slave_ids: [1]}", "--yaml-only", "--timeout", kCallTimeout},
      environment(kClosedOutputTest));
  EXPECT_EQ(call.code, kExitOk) << call.err;
  EXPECT_EQ(call.out, "success: [true]\nmessage: ok\n");
  bool late = false;
  const ChildOutcome served = server.finish(60s, &late);
  EXPECT_FALSE(late) << "serve did not notice its closed output";
  EXPECT_EQ(served.code, kExitOk) << served.err;
  EXPECT_EQ(served.err, kToolPrefix + "standard output is closed; stopped serving\n");
}

// Outputs that take nothing: serve's reader never reads (its pipe stays full), call's output is
// a full disk. The server still answers every call and ends on SIGTERM; the caller whose reply
// could not be written says so and fails, as the reply is all it was run for.
TEST_P(ToolService, OutputsThatTakeNothingNeitherStopTheServerNorPassForSuccess)
{
  const std::string service = unique_service("stuck");
  const ChildOptions environment = dds_environment(GetParam().stuck_output_domain, GetParam().rmw);
  const std::string files =
    ::testing::TempDir() + "brenquil_" + GetParam().name + "_" + std::to_string(getpid());
  const std::string fifo = files + "_stuck_output";
  const std::string reader_pid = files + "_stuck_reader_pid";
  // The reader holds the pipe open and never reads; serve is exec'd, so signals reach it.
  std::string tool;
  for (const std::string & word : brenquil::testing::launcher_words(BRENQUIL_TOOL_LAUNCHER)) {
    tool += "'" + word + "' ";
  }
  tool += "'" BRENQUIL_DDS_TOOL "'";
  ChildProcess server("", "/bin/bash",
    {"-c",
      "rm -f '" + fifo + "' && mkfifo '" + fifo +
        "' && "
        "{ sleep 600 <'" +
        fifo + "' & echo $! >'" + reader_pid + "'; } && exec " + tool + " serve " + service +
        " --full >'" + fifo + "'"},
    environment);
  // Each exchange printed in full is far more than a pipe holds.
  const std::string request = files + "_stuck_request.yaml";
  {
    std::ofstream out(request);
    out << "slave_ids: [";
    for (int i = 0; i < 100'000; ++i) {
      out << (i == 0 ? "" : ", ") << i % 256;
    }
    out << "]\n";
  }
  for (int i = 0; i < 3; ++i) {
    const ChildOutcome call = run_tool(
      {"call", service, "@" + request, "--yaml-only", "--timeout", kCallTimeout}, environment);
    EXPECT_EQ(call.code, kExitOk) << "call " << i << ": " << call.err;
  }

  ChildProcess unwritable("", "/bin/bash",
    {"-c",
      "exec " + tool + " call " + service + " '{slave_ids: [1]}' --timeout " + kCallTimeout +
        " >/dev/full"},
    environment);
  bool late = false;
  const ChildOutcome refused = unwritable.finish(60s, &late);
  EXPECT_FALSE(late);
  EXPECT_EQ(refused.code, kExitFailed) << refused.err;
  EXPECT_NE(refused.err.find(kToolPrefix +
              "the reply came but could not be written to standard "
              "output"),
    std::string::npos)
    << refused.err;
  // Repeated: a full disk is a failure too, while a reader that went away (| head) ends the run
  // with its count, as asked.
  ChildProcess repeated_unwritable("", "/bin/bash",
    {"-c",
      "exec " + tool + " call " + service + " '{slave_ids: [1]}' -r 50 --count 5 --timeout " +
        kCallTimeout + " >/dev/full"},
    environment);
  const ChildOutcome repeated_refused = repeated_unwritable.finish(60s, &late);
  EXPECT_FALSE(late);
  EXPECT_EQ(repeated_refused.code, kExitFailed) << repeated_refused.err;
  EXPECT_NE(repeated_refused.err.find(kToolPrefix +
              "the replies could not be written to standard "
              "output"),
    std::string::npos)
    << repeated_refused.err;
  ChildProcess headed("", "/bin/bash",
    {"-o", "pipefail", "-c",
      tool + " call " + service + " '{slave_ids: [1]}' -r 50 --yaml-only --timeout " +
        kCallTimeout + " | head -n 1"},
    environment);
  const ChildOutcome ended = headed.finish(60s, &late);
  EXPECT_FALSE(late);
  EXPECT_EQ(ended.code, kExitOk) << ended.err;
  EXPECT_EQ(ended.out, "---\n");

  server.send_signal(SIGTERM);
  const ChildOutcome served = server.finish(30s, &late);
  EXPECT_FALSE(late) << "serve did not end on SIGTERM while its output was full";
  EXPECT_EQ(served.code, kExitOk) << served.err;
  EXPECT_NE(served.err.find(kToolPrefix + "standard output took no more"), std::string::npos)
    << served.err;
  const std::string reader = brenquil::testing::slurp(reader_pid);
  if (!reader.empty()) {
    kill(std::stoi(reader), SIGKILL);
  }
  std::remove(fifo.c_str());
  std::remove(reader_pid.c_str());
  std::remove(request.c_str());
}

// A Cyclone DDS server seen by a Fast DDS caller, which never gets its reply: the line says so
// and points at the middleware.
TEST(ToolAcrossMiddlewares, ASilentServerGetsTheHintOfTheOtherMiddleware)
{
  constexpr int kDomain = 88;
  const std::string service = unique_service("across");
  ChildProcess server(BRENQUIL_TOOL_LAUNCHER, BRENQUIL_DDS_TOOL, {"serve", service},
    dds_environment(kDomain, "rmw_cyclonedds_cpp"));
  ASSERT_TRUE(server.wait_for_output("# serving ", kStartup)) << server.out();
  const ChildOutcome call = run_tool({"call", service, "{slave_ids: [1]}", "--timeout", "10"},
    dds_environment(kDomain, "rmw_fastrtps_cpp"));
  EXPECT_EQ(call.code, kExitTimeout) << call.err;
  EXPECT_NE(
    call.err.find(kToolPrefix + "no reply from " + service +
      " on domain 88 over "
      "rmw_fastrtps_cpp within 10 s; a server that is seen but never answers may run on the other "
      "middleware"),
    std::string::npos)
    << call.err;

  // Ctrl-C while a call of -r waits for a reply that will not come: the first asks the run to end
  // after the call, a second ends it at once, as a user who presses it again expects.
  ChildProcess waiting(BRENQUIL_TOOL_LAUNCHER, BRENQUIL_DDS_TOOL,
    {"call", service, "-r", "1", "--timeout", "600"}, dds_environment(kDomain, "rmw_fastrtps_cpp"));
  ASSERT_TRUE(waiting.wait_for_output("requester: making request", kStartup)) << waiting.out();
  for (int i = 0; i < 300 && waiting.running(); ++i) {
    waiting.send_signal(SIGINT);
    std::this_thread::sleep_for(100ms);
  }
  bool late = false;
  const ChildOutcome interrupted = waiting.finish(1s, &late);
  EXPECT_FALSE(late) << "call -r did not end on repeated SIGINT";
  EXPECT_EQ(interrupted.code, -SIGINT) << interrupted.err;

  server.send_signal(SIGINT);
  EXPECT_EQ(server.finish(30s, &late).code, kExitOk);
  EXPECT_FALSE(late);
}

INSTANTIATE_TEST_SUITE_P(Middlewares, ToolService,
  ::testing::Values(Middleware{"cyclonedds", "rmw_cyclonedds_cpp", 70, 62},
    Middleware{"fastdds", "rmw_fastrtps_cpp", 80, 63}),
  [](const auto & info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenquil::tools_testing
