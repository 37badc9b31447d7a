// list, type and find against a domain holding the tool's own server and a plain Cyclone DDS
// writer on another service's request topic (a client of a service nobody here implements), and
// the first call of fresh pairs of processes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "cyclone_raw_writer.hpp"
#include "tool_fixture.hpp"

namespace brenquil::tools_testing
{
namespace
{

using namespace std::chrono_literals;
using namespace brenquil::dds_tool;

constexpr auto kStartup = 60s;
// Attempts enough for a loaded machine or qemu, each with the discovery wait of its middleware.
constexpr int kAttempts = 10;

// SlaveControl's type hashes, as worked out from its .srv text (see the graph tests).
const std::string kRequestHash =
  "RIHS01_2d77f375b72c8b1dbf102cd31e4864c1dd228beda13dc8a0921050c2ad5019ec";
const std::string kResponseHash =
  "RIHS01_41936627e173176f089e59ad748011a0246bd68a04c6d282779480a6945f2df3";

struct Middleware
{
  const char * name;
  std::string rmw;
  int domain;        // the first of two
  std::string spin;  // a Fast DDS peer announces itself to a newcomer only every 3 s
};

void PrintTo(const Middleware & value, std::ostream * out)
{
  *out << value.name;
}

class ToolGraph : public ::testing::TestWithParam<Middleware>
{
protected:
  ChildOptions environment(int test) const
  {
    return dds_environment(GetParam().domain + test, GetParam().rmw);
  }

  // Runs the command until its output holds every one of `wanted`, or the attempts run out.
  ChildOutcome until(const std::vector<std::string> & args, const std::vector<std::string> & wanted,
    int test)
  {
    ChildOutcome outcome{};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      outcome = run_tool(args, environment(test));
      bool all = outcome.code == kExitOk;
      for (const std::string & each : wanted) {
        all = all && outcome.out.find(each) != std::string::npos;
      }
      if (all) {
        break;
      }
    }
    return outcome;
  }
};

TEST_P(ToolGraph, ShowsOurServiceAndAPeersWithTypesEnclavesAndHashes)
{
  const std::string & kSpin = GetParam().spin;
  const std::string service = unique_service("graph");
  const std::string peer = unique_service("peer");
  ChildProcess server(BRENQUIL_TOOL_LAUNCHER, BRENQUIL_DDS_TOOL,
    {"serve", service, "--enclave", "/graph/tool"}, environment(0));
  ASSERT_TRUE(server.wait_for_output("# serving ", kStartup)) << server.out();
  // ros2 names a request topic's type <pkg>::srv::dds_::<Srv>_Request_.
  brenquil::test::CycloneRawWriter writer(static_cast<uint32_t>(GetParam().domain),
    "rq" + peer + "Request", "other_pkg::srv::dds_::Thing_Request_");
  ASSERT_TRUE(writer.ok());
  // A type name that would clear the terminal, printed escaped.
  const std::string hostile = unique_service("hostile");
  brenquil::test::CycloneRawWriter clearing(static_cast<uint32_t>(GetParam().domain),
    "rq" + hostile + "Request", "evil::srv::dds_::X\x1b[2J_Request_");
  ASSERT_TRUE(clearing.ok());

  const std::string ours = service + " [brenquil_interfaces/srv/SlaveControl]\n";
  const std::string theirs = peer + " [other_pkg/srv/Thing]\n";
  const std::string escaped = hostile + " [evil/srv/X\\x1b[2J]\n";
  const ChildOutcome listed =
    until({"list", "-t", "--spin-time", kSpin}, {ours, theirs, escaped}, 0);
  EXPECT_EQ(listed.code, kExitOk) << listed.err;
  EXPECT_NE(listed.out.find(escaped), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find('\x1b'), std::string::npos) << "an escape byte reached the terminal";
  EXPECT_NE(listed.out.find(ours), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(theirs), std::string::npos) << listed.out;
  EXPECT_EQ(listed.err,
    kToolPrefix + "waiting " + kSpin + " s for discovery on domain " +
      std::to_string(GetParam().domain) + "\n");

  const ChildOutcome plain =
    until({"list", "--spin-time", kSpin}, {service + "\n", peer + "\n"}, 0);
  EXPECT_NE(plain.out.find(service + "\n"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("["), std::string::npos) << "types only with -t: " << plain.out;

  const ChildOutcome typed = until({"type", service, "--spin-time", kSpin}, {"SlaveControl"}, 0);
  EXPECT_EQ(typed.out, "brenquil_interfaces/srv/SlaveControl\n") << typed.err;

  const ChildOutcome found =
    until({"find", "other_pkg/srv/Thing", "--spin-time", kSpin}, {peer + "\n"}, 0);
  EXPECT_EQ(found.out, peer + "\n") << found.err;

  const std::string reader_line =
    "server request reader  enclave: /graph/tool  type hash: " + kRequestHash;
  const std::string writer_line =
    "server reply writer  enclave: /graph/tool  type hash: " + kResponseHash;
  const ChildOutcome verbose =
    until({"type", service, "--verbose", "--spin-time", kSpin}, {reader_line, writer_line}, 0);
  EXPECT_NE(verbose.out.find(reader_line), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find(writer_line), std::string::npos) << verbose.out;
  // Cyclone DDS's servers name themselves; the raw writer sends no USER_DATA at all.
  EXPECT_EQ(verbose.out.find("serviceid: ") != std::string::npos,
    GetParam().rmw == "rmw_cyclonedds_cpp")
    << verbose.out;
  const ChildOutcome peer_verbose =
    until({"type", peer, "--verbose", "--spin-time", kSpin}, {"client request writer"}, 0);
  EXPECT_NE(peer_verbose.out.find("client request writer  enclave: (none)  type hash: (none)\n"),
    std::string::npos)
    << peer_verbose.out;

  const ChildOutcome absent =
    run_tool({"type", unique_service("absent"), "--spin-time", "0"}, environment(1));
  EXPECT_EQ(absent.code, kExitNoServer) << absent.err;
  EXPECT_EQ(absent.out, "");
  server.send_signal(SIGINT);
  server.finish(30s);
}

// Refused before any participant exists.
TEST(ToolGraphCommandLine, RefusesBadInputWithExitCodeTwo)
{
  const std::vector<std::vector<std::string>> cases = {
    {"list", "extra"},
    {"type"},
    {"find", "a", "b"},
    {"list", "--bogus"},
    {"list", "--spin-time"},
    {"list", "--spin-time", "-1"},
    {"list", "--spin-time", "nan"},
    {"list", "--spin-time", "1e9"},
    {"list", "--spin-time=x"},
    {"type", "/s", "-t"},
    {"list", "-t", "--show-types"},
    {"list", "--spin-time", "1", "--spin-time=2"},
    {"type", "/s", "-v", "--verbose"},
  };
  for (const auto & args : cases) {
    SCOPED_TRACE(args.back());
    const ChildOutcome outcome = run_tool(args, dds_environment(0, "rmw_cyclonedds_cpp"));
    EXPECT_EQ(outcome.code, kExitBadInput) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.rfind(kToolPrefix, 0), 0u) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  }
}

// Fast DDS's dynamic variant speaks the same wire; discovery takes it as the library does.
TEST(ToolGraphCommandLine, ListsOverEveryMiddlewareTheLibraryServes)
{
  const ChildOutcome outcome =
    run_tool({"list", "--spin-time", "0.1"}, dds_environment(9, "rmw_fastrtps_dynamic_cpp"));
  EXPECT_EQ(outcome.code, kExitOk) << outcome.err;
  EXPECT_EQ(outcome.out, "");
}

TEST(ToolGraphCommandLine, HelpIsTheToolsUsage)
{
  for (const char * verb : {"list", "type", "find"}) {
    const ChildOutcome outcome =
      run_tool({verb, "--help"}, dds_environment(0, "rmw_cyclonedds_cpp"));
    EXPECT_EQ(outcome.code, kExitOk) << outcome.err;
    EXPECT_NE(outcome.out.find("  list [-t] | type SERVICE | find TYPE"), std::string::npos)
      << outcome.out;
    EXPECT_EQ(outcome.err, "");
  }
}

// A Cyclone DDS server answers a caller that names its reply reader only once that reader has
// matched, as ROS 2's do: the first call of each fresh pair is answered all the same.
TEST_P(ToolGraph, TheFirstCallOfFreshPairsIsAnswered)
{
  constexpr int kPairs = 8;
  for (int pair = 0; pair < kPairs; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    const std::string service = unique_service("fresh" + std::to_string(pair));
    ChildProcess server(BRENQUIL_TOOL_LAUNCHER, BRENQUIL_DDS_TOOL, {"serve", service},
      environment(1));
    ASSERT_TRUE(server.wait_for_output("# serving ", kStartup)) << server.out();
    const ChildOutcome call =
      run_tool({"call", service, "{slave_ids: [1], command: 1}", "--yaml-only", "--timeout", "30"},
        environment(1));
    EXPECT_EQ(call.code, kExitOk) << call.err;
    EXPECT_EQ(call.out, "success: [true]\nmessage: ok\n");
    server.send_signal(SIGINT);
    server.finish(30s);
  }
}

INSTANTIATE_TEST_SUITE_P(, ToolGraph,
  ::testing::Values(Middleware{"cyclonedds", "rmw_cyclonedds_cpp", 74, "1"},
    Middleware{"fastdds", "rmw_fastrtps_cpp", 76, "4"}),
  [](const auto & info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenquil::tools_testing
